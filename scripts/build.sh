#!/usr/bin/env bash
# Configures and builds Kestrola into ./build (or $KESTROLA_BUILD_DIR); further arguments go
# to cmake's configuration.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/platform.sh"
build="${KESTROLA_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build" -j"$kestrola_jobs"
