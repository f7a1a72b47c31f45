#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, also in the libraries they call) and runs each for a bounded
# time on a copy of its seed corpus, so the repository is never modified. Any crash, hang,
# leak or sanitizer report fails the run; the crashing inputs are kept in
# <build>/fuzz-artifacts/. Prints the executions per target.
#   KESTROLA_FUZZ_SECONDS   time per target (default 30)
#   KESTROLA_FUZZ_BUILD_DIR build directory (default ./build-fuzz)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/platform.sh"
build="${KESTROLA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${KESTROLA_FUZZ_SECONDS:-30}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC="clang-$kestrola_clang_version" CXX="clang++-$kestrola_clang_version" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROLA_FUZZ=ON -DKESTROLA_BUILD_TESTS=OFF -DKESTROLA_BUILD_BENCH=OFF -DKESTROLA_DEBIAN_BUILD_FLAGS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j"$kestrola_jobs" --target fuzz_all

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for source in "$root"/fuzz/fuzz_*.cpp; do
  target="$(basename "$source" .cpp)"
  name="${target#fuzz_}"
  corpus="$work/$name/corpus"
  mkdir -p "$corpus" "$work/$name/cwd"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp "$root/fuzz/corpus/$name/"* "$corpus/"; fi
  log="$work/$name/log"
  status=0
  # The working directory is a scratch one: some parsers look at the file system.
  (cd "$work/$name/cwd" && "$build/fuzz/$target" -max_total_time="$seconds" -timeout=5 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$corpus") >"$log" 2>&1 || status=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "fuzz $name: FAILED (exit status $status) after ${executions:-?} executions"
    tail -n 60 "$log"
  else
    echo "fuzz $name: ${executions:-?} executions in ${seconds}s, no finding"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzzing failed for: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
