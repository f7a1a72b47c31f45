#!/usr/bin/env bash
# Static analysis: clang-tidy of the pinned clang (scripts/platform.sh) over the program, the
# tests, the benchmarks and the fuzzers, with the checks of .clang-tidy (tests/.clang-tidy
# adds its own exception). Every finding is an error: it is printed with its check, a count
# per check ends the run, and the exit status is non-zero.
#   KESTROLA_TIDY_BUILD_DIR  where the compile commands are made (default build-tidy); it is
#                            configured only, nothing is built there
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/platform.sh"
build="${KESTROLA_TIDY_BUILD_DIR:-$root/build-tidy}"
tidy="clang-tidy-$kestrola_clang_version"
run_tidy="run-clang-tidy-$kestrola_clang_version"
for tool in "$tidy" "$run_tidy" "clang-$kestrola_clang_version"; do
  if ! command -v "$tool" >/dev/null; then
    echo "tidy.sh: $tool is missing (scripts/install-deps.sh --tests installs it)" >&2
    exit 1
  fi
done

# The compiler whose front end clang-tidy is, so that every flag of the compile commands
# means to it what it meant to the compiler; the fuzzers only build with clang.
CC="clang-$kestrola_clang_version" CXX="clang++-$kestrola_clang_version" \
  cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DKESTROLA_BUILD_TESTS=ON -DKESTROLA_BUILD_BENCH=ON -DKESTROLA_FUZZ=ON >/dev/null

# Our own sources only: nothing generated into the build directory.
sources="^$root/(app|bench|catalogue|engine|fuzz|python_env|tests|ui|util)/"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
"$run_tidy" -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -j "$kestrola_jobs" \
  -quiet "$sources" >"$log" 2>&1 || status=$?
# What run-clang-tidy adds around the findings (its own command lines, clang-tidy's counts
# of suppressed warnings) is left out; a finding is printed with its source lines.
grep -vE '^(\[ *[0-9]+/[0-9]+\]|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter|$)' \
  "$log" || true
# A header's finding is reported once per file that includes it: counted once.
findings="$(grep -oE '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[[a-z0-9.-]+(,[a-z0-9.-]+)*\]$' \
  "$log" | sort -u || true)"
if [ -n "$findings" ]; then
  echo "tidy.sh: findings per check:"
  sed -E 's/.*\[([a-z0-9.-]+).*\]$/\1/' <<<"$findings" | sort | uniq -c | sort -rn
  echo "tidy.sh: FAIL ($(wc -l <<<"$findings") findings)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "tidy.sh: FAIL (clang-tidy ended with status $status and no finding; see above)"
  exit 1
fi
echo "tidy.sh: no finding"
