#!/usr/bin/env bash
# The edit-test loop: builds only the unit tests of util, catalogue, engine, python_env, app
# and ui and runs them (no real streamlink or ffmpeg, no package, no fault and load tests, no
# end-to-end test, no sanitizers). Same build directory as scripts/test.sh (./build or
# $KESTROLA_BUILD_DIR), configured here if it is not yet. Without a display it starts its
# own Xvfb for the GUI tests. Further arguments go to ctest, e.g. -R Scheduler.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTROLA_BUILD_DIR:-$root/build}"
. "$root/scripts/platform.sh"

# Configured also when scripts/run.sh configured it, without the tests.
if ! grep -qs '^KESTROLA_BUILD_TESTS:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DKESTROLA_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j"$kestrola_jobs" --target unit_tests

. "$root/scripts/display.sh"
trap stop_display EXIT
start_display_if_needed

# The labels of the modules; a unit test that also carries one of the slow labels is left out.
ctest --test-dir "$build" --output-on-failure -j"$kestrola_jobs" --timeout 300 \
  -L 'util|catalogue|engine|python_env|app|ui' \
  -LE 'integration|reliability|soak|packaging|e2e' "$@"
