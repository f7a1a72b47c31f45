#!/usr/bin/env bash
# Checks that every C and C++ source follows .clang-format; lists the files that do not and
# fails. Reformat them with scripts/check-format.sh --fix.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/platform.sh"
# One pinned version: another lays some files out differently.
clang_format="clang-format-$kestrola_clang_version"
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
else
  mapfile -t files < <(find app bench catalogue engine fuzz python_env tests ui util \
    -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
fi
if [ "${1:-}" = "--fix" ]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi
status=0
for file in "${files[@]}"; do
  if ! "$clang_format" --dry-run --Werror --style=file "$file" >/dev/null 2>&1; then
    echo "not formatted: $file (see $clang_format --style=file $file | diff $file -)"
    status=1
  fi
done
exit "$status"
