#!/usr/bin/env bash
# Runs the tests under the sanitizers, each in a build directory of its own:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite except the
#               slow real-peer integration tests (label "integration");
#   build-tsan  ThreadSanitizer, the threaded tests: scheduler, notifier, recorder and remux
#               workers (label "engine"), the GUI queue and windows ("ui"), start-up and
#               shutdown ("app") and the soak test ("soak").
# GUI tests use the caller's DISPLAY (scripts/test.sh provides one); without a display they
# are left out. Any sanitizer report fails the test that caused it. Nothing of ours is
# suppressed: only the uninstrumented GTK stack is, for leaks (fontconfig's caches, which
# live as long as the process) and for races (GLib locks with futexes that ThreadSanitizer
# cannot see, so every GLib-guarded datum looks racy).
#   KESTROLA_SOAK_SECONDS  length of the soak test here (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
asan_build="${KESTROLA_ASAN_BUILD_DIR:-$root/build-asan}"
tsan_build="${KESTROLA_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="$(nproc)"
export KESTROLA_SOAK_SECONDS="${KESTROLA_SOAK_SECONDS:-60}"

suppressions="$(mktemp -d)"
trap 'rm -rf "$suppressions"' EXIT
printf '%s\n' "leak:libfontconfig.so" >"$suppressions/lsan"
for library in libglib-2.0.so libgobject-2.0.so libgio-2.0.so libgtk-x11-2.0.so \
  libgdk-x11-2.0.so libpango-1.0.so libpangoft2-1.0.so libpangocairo-1.0.so \
  libfontconfig.so libcairo.so; do
  printf 'race:%s\n' "$library"
done >"$suppressions/tsan"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan"

exclude_gui=""
if [ -z "${DISPLAY:-}" ]; then
  echo "sanitize: no DISPLAY, the GUI tests are left out"
  exclude_gui="gui"
fi

# configure_and_build <dir> <flags>
configure_and_build() {
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Debug -DKESTROLA_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="-O1 $2" -DCMAKE_CXX_FLAGS="-O1 $2" \
    -DCMAKE_EXE_LINKER_FLAGS="$2" >/dev/null
  cmake --build "$1" -j"$jobs"
}

# run_tests <dir> <label regex to run> <label regex to leave out>
run_tests() {
  local args=(--test-dir "$1" --output-on-failure -j"$jobs" --timeout 900)
  [ -n "$2" ] && args+=(-L "$2")
  [ -n "$3" ] && args+=(-LE "$3")
  ctest "${args[@]}"
}

status=0
start=$SECONDS
configure_and_build "$asan_build" \
  "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
run_tests "$asan_build" "" "integration${exclude_gui:+|$exclude_gui}" || status=1
echo "sanitize: AddressSanitizer+UndefinedBehaviorSanitizer done in $((SECONDS - start)) s"

start=$SECONDS
configure_and_build "$tsan_build" "-fsanitize=thread -fno-omit-frame-pointer"
run_tests "$tsan_build" "engine|ui|app|soak" "$exclude_gui" || status=1
echo "sanitize: ThreadSanitizer done in $((SECONDS - start)) s"
exit "$status"
