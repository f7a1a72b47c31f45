#!/usr/bin/env bash
# Runs the tests under the sanitizers of the pinned clang (scripts/platform.sh), each in a
# build directory of its own:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite except the
#               slow real-peer integration tests (label "integration");
#   build-tsan  ThreadSanitizer, the threaded tests: scheduler, notifier, recorder and remux
#               workers (label "engine"), the GUI queue and windows ("ui"), start-up and
#               shutdown ("app") and the soak test ("soak").
# GUI tests use the caller's DISPLAY (scripts/test.sh provides one); without a display they
# are left out. Any sanitizer report fails the test that caused it. Nothing of ours is
# suppressed, only internals of the uninstrumented GTK stack: fontconfig's caches, which live
# as long as the process (leaks), and what GLib's own threads hand each other (races, see
# below). The ThreadSanitizer build also has gui_race_probe, a deliberate race between a
# worker and a call it queued on the GUI thread: it runs on its own and must be reported, or
# this script fails, so the suppressions can never hide the GUI thread.
#   KESTROLA_SOAK_SECONDS  length of the soak test here (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/platform.sh"
. "$root/scripts/stages.sh"
asan_build="${KESTROLA_ASAN_BUILD_DIR:-$root/build-asan}"
tsan_build="${KESTROLA_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="$kestrola_jobs"
export KESTROLA_SOAK_SECONDS="${KESTROLA_SOAK_SECONDS:-60}"

suppressions="$(mktemp -d)"
trap 'rm -rf "$suppressions"' EXIT
# Leaks inside the uninstrumented GTK stack, which GLib 2.76 and later no longer hide in its
# slice allocator: fontconfig's caches, which live as long as the process; the regions GTK 2
# computes for a widget's snapshot (gdk_region_rectangle); the list copy of the key map that
# gtk_test_widget_send_key keeps (g_list_copy_deep); and the files the folder chooser makes
# in GIO. None of these functions is called by our code; the names reach the report only
# through the slow unwinder (fast_unwind_on_malloc=0 below), since the libraries have no
# frame pointers.
cat >"$suppressions/lsan" <<'EOF'
leak:libfontconfig.so
leak:gdk_region_rectangle
leak:g_list_copy_deep
leak:libgio-2.0.so
EOF
# GLib's locks are futexes taken inside libglib, which ThreadSanitizer cannot see, so data
# that GLib-run threads hand each other looks racy. A "race:" entry matches any frame of any
# stack of a report, and every GUI callback runs below g_main_context_dispatch: so the entries
# name only functions that never call back into our code. pango loads fonts with fontconfig
# in threads of its own ("[pango] FcInit", "[pango] FcFontSetMatch"): the C library calls
# fontconfig makes are not checked (it never sees our data), and the values it copies for
# pango's match thread (FcValueSave) are not reported. Newer pango (Debian 13) hands its
# fontconfig work to one thread ("[pango] fontconfig") through a GAsyncQueue: that thread
# frees each list node of the queue (g_queue_pop_tail) that the GUI thread allocated when it
# pushed the job, under GLib's lock, and then the job itself, in a static function of
# libpangoft2 (no name to give: the library is the frame). None of our code uses a GQueue or
# calls into libpangoft2 but through GTK. Our own hand-over to the GUI thread, g_idle_add, is
# annotated in ui/Application.cpp instead.
cat >"$suppressions/tsan" <<'EOF'
called_from_lib:libfontconfig.so.1
race:FcValueSave
race:g_queue_pop_tail
race:libpangoft2-1.0.so.0
EOF
# Reports name functions only through the symbolizer of the same LLVM, and suppressions by
# function name match only named frames.
symbolizer="/usr/lib/llvm-$kestrola_clang_version/bin/llvm-symbolizer"
export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan:external_symbolizer_path=$symbolizer"

exclude_gui=""
if [ -z "${DISPLAY:-}" ]; then exclude_gui="gui"; fi

# configure_and_build <dir> <flags>
configure_and_build() {
  CC="clang-$kestrola_clang_version" CXX="clang++-$kestrola_clang_version" cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Debug -DKESTROLA_BUILD_BENCH=OFF -DKESTROLA_WERROR=ON \
    -DKESTROLA_DEBIAN_BUILD_FLAGS=OFF \
    -DCMAKE_C_FLAGS="-O1 $2" -DCMAKE_CXX_FLAGS="-O1 $2" \
    -DCMAKE_EXE_LINKER_FLAGS="$2" >/dev/null
  cmake --build "$1" -j"$jobs"
}

# run_tests <dir> <label regex to run> <label regex to leave out> [<test name regex to leave out>]
run_tests() {
  local args=(--test-dir "$1" --output-on-failure -j"$jobs" --timeout 900)
  [ -n "$2" ] && args+=(-L "$2")
  [ -n "$3" ] && args+=(-LE "$3")
  [ -n "${4:-}" ] && args+=(-E "$4")
  ctest "${args[@]}"
}

# The deliberate race must be reported: ThreadSanitizer's exit code, and the report names the
# probe's GUI-side function and the GUI queue that ran it.
check_race_probe() {
  local log probe status=0
  log="$(mktemp)"
  probe="$(find "$1" -type f -name gui_race_probe -perm -u+x | head -n1)"
  "${probe:-gui_race_probe: not built}" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 66 ] && grep -q "WARNING: ThreadSanitizer: data race" "$log" &&
    grep -q "KestrolaRaceProbeOnGuiThread" "$log" && grep -q "RunQueuedCall" "$log"; then
    echo "sanitize: ThreadSanitizer reported the deliberate GUI race, as it must"
    rm -f "$log"
    return 0
  fi
  echo "sanitize: ThreadSanitizer did NOT report the deliberate GUI race (exit $status):"
  cat "$log"
  rm -f "$log"
  return 1
}

# The AddressSanitizer build and its tests. Not here: the package's hardening (these builds
# are made without Debian's flags on purpose; the main and Release builds of the test command
# have them), and the tests that preload libfaketime, whose start-up under clang's
# AddressSanitizer ends in a double free inside libfaketime (Debian 12) or hangs (Debian 13)
# before a test begins; they run in the main build of the test command.
clock_tests="ClockStepTest|RecordingLengthStepTest|SharedVideosDirTest"
left_out="ProgramsAreHardenedAsDebianBuildsThem|$clock_tests"
asan_build_tree() {
  configure_and_build "$asan_build" \
    "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
}
asan_tests() {
  run_tests "$asan_build" "" "integration|gui" "$left_out"
}
# The GUI tests with the slow unwinder, so that a leak's stack reaches through GLib into the
# GTK functions the suppressions name; the rest keep the fast one.
asan_gui_tests() {
  if [ -n "$exclude_gui" ]; then
    echo "sanitize: no DISPLAY, the GUI tests are left out"
    return 0
  fi
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
    run_tests "$asan_build" "gui" "integration" "$left_out"
}

# The ThreadSanitizer build, its deliberate race and its tests. GSlice hands memory freed in
# one thread to the next allocation in another through per-thread magazines; plain malloc is
# what ThreadSanitizer follows. Only here: under LeakSanitizer the slices GLib and GTK keep for
# the whole run would show as leaks with plain malloc.
tsan_build_tree() {
  configure_and_build "$tsan_build" "-fsanitize=thread -fno-omit-frame-pointer"
}
# GTK's folder chooser reads the folder in GIO's worker threads, which hand their data over
# under libglib's futex locks and run unnamed static functions of libgio and libgobject: no
# entry short of whole libraries would cover them, so the one test that opens it runs in the
# other builds only. The code of ours it drives runs on the GUI thread alone.
# The libfaketime tests hang here too, as under AddressSanitizer on Debian 13.
tsan_race_probe() {
  G_SLICE=always-malloc check_race_probe "$tsan_build"
}
tsan_tests() {
  G_SLICE=always-malloc run_tests "$tsan_build" "engine|ui|app|soak" "$exclude_gui" \
    "SelectPutsTheChosenFolderIntoTheEdit|$clock_tests"
}

stage "AddressSanitizer build" asan_build_tree
stage_after "AddressSanitizer build" "AddressSanitizer tests" asan_tests
stage_after "AddressSanitizer build" "AddressSanitizer GUI tests" asan_gui_tests
stage "ThreadSanitizer build" tsan_build_tree
stage_after "ThreadSanitizer build" "ThreadSanitizer race probe" tsan_race_probe
stage_after "ThreadSanitizer build" "ThreadSanitizer tests" tsan_tests
stages_verdict "sanitize.sh"
