#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors and runs the whole
# suite. Without a display it starts its own Xvfb for the GUI tests. Then the layout check
# (scripts/check-format.sh), the sanitizer runs and the bounded fuzzing (scripts/sanitize.sh,
# scripts/fuzz.sh); all run, and any failing fails this.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTROLA_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DKESTROLA_WERROR=ON

xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
fi

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600

status=0
bash "$root/scripts/check-format.sh" || status=1
bash "$root/scripts/sanitize.sh" || status=1
bash "$root/scripts/fuzz.sh" || status=1
exit "$status"
