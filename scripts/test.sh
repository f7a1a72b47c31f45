#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors and runs the whole
# suite, each benchmark once among it (label "bench"). Without a display it starts its own
# Xvfb for the GUI tests. Then the layout check (scripts/check-format.sh), clang-tidy's
# static analysis (scripts/tidy.sh), the Release package build of the README with warnings
# as errors (in build-release/), the benchmarks built in that tree without the tests, the
# sanitizer runs and the bounded fuzzing (scripts/sanitize.sh, scripts/fuzz.sh). Every stage
# runs whatever failed before it (one that needs an earlier one's output is skipped when that
# failed, and says so); the last line names each stage that failed ("test.sh: FAIL (main
# suite, fuzzing)") or says "test.sh: PASS (N stages)", and any failure fails this. A stage
# is one line of the list below.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTROLA_BUILD_DIR:-$root/build}"
release="${KESTROLA_RELEASE_BUILD_DIR:-$root/build-release}"
. "$root/scripts/platform.sh"
. "$root/scripts/stages.sh"
# The same messages, sorting and text handling whatever locale the caller has (none at all on
# a fresh system or in CI): the tests that are about the locale set their own.
export LC_ALL=C.UTF-8
unset LANGUAGE

# On: a build tree of scripts/run.sh has them off.
build_all() {
  bash "$root/scripts/build.sh" -DKESTROLA_WERROR=ON -DKESTROLA_BUILD_TESTS=ON \
    -DKESTROLA_BUILD_BENCH=ON
}

main_suite() {
  ctest --test-dir "$build" --output-on-failure -j"$kestrola_jobs" --timeout 600
}

release_package() {
  cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release -DKESTROLA_BUILD_TESTS=OFF \
    -DKESTROLA_BUILD_BENCH=OFF -DKESTROLA_WERROR=ON >/dev/null
  cmake --build "$release" -j"$kestrola_jobs" --target package
}

# Without the tests, the benchmarks that need none of their helpers still configure and
# build; in the package's tree, where only the benchmarks are new.
release_benchmarks() {
  cmake -S "$root" -B "$release" -DKESTROLA_BUILD_BENCH=ON >/dev/null
  cmake --build "$release" -j"$kestrola_jobs"
}

stage "dependencies" bash "$root/scripts/install-deps.sh" --tests
# After the dependencies, which bring Xvfb.
. "$root/scripts/display.sh"
trap stop_display EXIT
start_display_if_needed
stage "build" build_all
stage_after "build" "main suite" main_suite
stage "layout check" bash "$root/scripts/check-format.sh"
stage "static analysis" bash "$root/scripts/tidy.sh"
stage "package build" release_package
stage_after "package build" "benchmarks without tests" release_benchmarks
stage "sanitizers" bash "$root/scripts/sanitize.sh"
stage "fuzzing" bash "$root/scripts/fuzz.sh"
stages_verdict "test.sh"
