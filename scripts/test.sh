#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors and runs the whole
# suite, each benchmark once among it (label "bench"). Without a display it starts its own
# Xvfb for the GUI tests. Then the layout check (scripts/check-format.sh), the Release package
# build of the README with warnings as errors (in build-release/), the benchmarks built in that
# tree without the tests, the sanitizer runs and the bounded fuzzing (scripts/sanitize.sh,
# scripts/fuzz.sh); all run, and any failing fails this.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTROLA_BUILD_DIR:-$root/build}"
. "$root/scripts/platform.sh"
bash "$root/scripts/install-deps.sh" --tests
# On: a build tree of scripts/run.sh has them off.
bash "$root/scripts/build.sh" -DKESTROLA_WERROR=ON -DKESTROLA_BUILD_TESTS=ON -DKESTROLA_BUILD_BENCH=ON

. "$root/scripts/display.sh"
trap stop_display EXIT
start_display_if_needed

ctest --test-dir "$build" --output-on-failure -j"$kestrola_jobs" --timeout 600

status=0
bash "$root/scripts/check-format.sh" || status=1
release="${KESTROLA_RELEASE_BUILD_DIR:-$root/build-release}"
{ cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release -DKESTROLA_BUILD_TESTS=OFF \
  -DKESTROLA_BUILD_BENCH=OFF -DKESTROLA_WERROR=ON >/dev/null &&
  cmake --build "$release" -j"$kestrola_jobs" --target package; } || status=1
# Without the tests, the benchmarks that need none of their helpers still configure and
# build; in the same tree, where only the benchmarks are new.
{ cmake -S "$root" -B "$release" -DKESTROLA_BUILD_BENCH=ON >/dev/null &&
  cmake --build "$release" -j"$kestrola_jobs"; } || status=1
bash "$root/scripts/sanitize.sh" || status=1
bash "$root/scripts/fuzz.sh" || status=1
exit "$status"
