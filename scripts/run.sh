#!/usr/bin/env bash
# Installs what Kestrola needs, builds it and starts it in the current directory, which
# becomes its base directory (streams.json, settings.txt, videos/, Dependencies/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "${KESTROLA_BUILD_DIR:-$root/build}/app/kestrola"
