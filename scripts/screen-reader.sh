#!/usr/bin/env bash
# Prints what a blind user hears from Kestrola's three windows: the windows (with a few sample
# streams) run under the Orca screen reader on a private Xvfb with metacity, in a D-Bus
# session of their own, keys are sent as a user presses them, and for each key the script
# prints what Orca said, read from Orca's debug output ("SPEECH OUTPUT"). Speech goes through
# a private speech-dispatcher with espeak-ng into libao's null output: nothing is played.
# Needs orca, speech-dispatcher, espeak-ng, at-spi2-core, dbus, metacity and xdotool
# (scripts/install-deps.sh --tests). Usage: scripts/screen-reader.sh [orca-debug-file]
# (KESTROLA_SCREENSHOT_HELPER: the helper to run, built already; else it is built here).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -z "${KESTROLA_READER_SESSION:-}" ]; then
  # Orca, the accessibility bus and the program must share one session bus, and none of the
  # user's: a screen reader already running there would answer too.
  exec env KESTROLA_READER_SESSION=1 dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
build="${KESTROLA_BUILD_DIR:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROLA_BUILD_TESTS=ON \
    >/dev/null
fi
# A test that runs this names the helper it built (the build tree is its own meanwhile).
helper="${KESTROLA_SCREENSHOT_HELPER:-}"
if [ -z "$helper" ]; then
  cmake --build "$build" --target kestrola_screenshot_helper >/dev/null
  helper="$build/tests/ui/kestrola_screenshot_helper"
fi

work="$(mktemp -d)"
log="${1:-$work/orca-debug.txt}"
metacity_pid=""
speech_pid=""
orca_pid=""
helper_pid=""
. "$root/scripts/display.sh"
cleanup() {
  for pid in "$helper_pid" "$orca_pid" "$speech_pid" "$metacity_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  for pid in "$helper_pid" "$orca_pid" "$speech_pid" "$metacity_pid"; do
    if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  done
  stop_display
  rm -rf "$work"
}
trap cleanup EXIT

# A home of its own: Orca's settings, speech-dispatcher's socket and libao's null driver.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$HOME" "$XDG_DATA_HOME/orca" "$work/speech/modules" "$work/sample"
mkdir -m 700 "$XDG_RUNTIME_DIR"
echo "default_driver=null" >"$HOME/.libao"
cat >"$work/speech/speechd.conf" <<EOF
AudioOutputMethod "libao"
AddModule "espeak-ng" "sd_espeak-ng" "/etc/speech-dispatcher/modules/espeak-ng.conf"
DefaultModule espeak-ng
DefaultLanguage "en"
EOF
# Orca writes its debug output through a buffer; line by line, each key's speech is there
# when the script looks.
cat >"$XDG_DATA_HOME/orca/orca-customizations.py" <<'EOF'
import orca.debug
if orca.debug.debugFile is not None:
    orca.debug.debugFile.reconfigure(line_buffering=True)
EOF

unset DISPLAY
start_display_if_needed
metacity --sm-disable >/dev/null 2>&1 &
metacity_pid=$!
sock="$XDG_RUNTIME_DIR/speechd.sock"
speech-dispatcher -s -t 0 -c unix_socket -S "$sock" -C "$work/speech" -L "$work/speech" \
  >/dev/null 2>&1 &
speech_pid=$!
export SPEECHD_ADDRESS="unix_socket:$sock"
for _ in $(seq 1 50); do
  [ -S "$sock" ] && break
  sleep 0.1
done
export GTK_MODULES=gail:atk-bridge
orca --replace --debug-file="$log" >/dev/null 2>&1 &
orca_pid=$!
for _ in $(seq 1 100); do
  grep -qs "SPEECH OUTPUT: 'Screen reader on.'" "$log" && break
  sleep 0.1
done

start_program() {
  (cd "$work/sample" && exec "$helper" main) >/dev/null 2>&1 &
  helper_pid=$!
  timeout 20 xdotool search --sync --onlyvisible --name "^Kestrola - .* By Dovrane\$" >/dev/null
}

# What Orca said since line $1 of its debug output, one utterance after the other.
spoken_since() {
  tail -n +"$(($1 + 1))" "$log" | python3 -c '
import re, sys
said = [m.group(1) for m in re.finditer(r"SPEECH OUTPUT: \x27(.*?)\x27(?:\s*\{.*\})?$", sys.stdin.read(), re.M)]
print(" | ".join(s for s in said if s.strip()))'
}

# step LABEL ACTION...: runs the action (keys or a signal to the program), waits until Orca
# has been quiet for a second (at most ten), and prints the label and what was heard.
step() {
  local label="$1" before lines quiet=0
  shift
  before="$(wc -l <"$log")"
  "$@"
  lines="$before"
  for _ in $(seq 1 50); do
    sleep 0.2
    if [ "$(wc -l <"$log")" = "$lines" ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -ge 5 ] && break
    else
      lines="$(wc -l <"$log")"
      quiet=0
    fi
  done
  printf '%-28s %s\n' "$label" "$(spoken_since "$before")"
}
key() { xdotool key --clearmodifiers "$@"; }
status_change() { kill -USR1 "$helper_pid"; }
other_line_change() { kill -USR2 "$helper_pid"; }

echo "== main window (lines 1 and 3 ticked; line 2 is Falconry Live, monitoring)"
step "shown" start_program
for button in "Remove Streams" "Download Streams" "Monitor Streams" "Stop Downloading" \
  "Stop Monitoring"; do
  step "Tab ($button)" key Tab
done
step "Tab (into the list)" key Tab
step "Down" key Down
step "Where am I (KP_Enter)" key KP_Enter
step "recording starts" status_change
step "recording ends" status_change
step "another line's changes" other_line_change
step "Down" key Down
step "Up" key Up
step "Tab (Edit Stream)" key Tab
step "Shift+Tab (back to list)" key shift+Tab
step "Tab (Edit Stream)" key Tab
for control in "Select All" "Supported sites" "Download" "Contact" "Settings"; do
  step "Tab ($control)" key Tab
done
step "Tab (Add Stream)" key Tab
for _ in 1 2 3 4 5 6; do key Tab; sleep 0.2; done
step "Tab (Edit Stream)" key Tab

echo "== message box (two lines ticked: Edit Stream tells it edits the first)"
step "Return (Edit Stream)" key Return
step "Tab (onto the text)" key Tab
step "Return (on the text)" key Return
# A box that Enter did not close is left with Escape.
if ! xdotool search --onlyvisible --name '^Add Stream$' >/dev/null; then
  step "Escape (the box stayed)" key Escape
fi

echo "== stream dialog (filled from the first line)"
for _ in $(seq 1 10); do step "Tab" key Tab; done
step "Escape" key Escape

echo "== settings dialog"
for _ in 1 2 3 4; do key Tab; sleep 0.2; done
step "Tab (Settings)" key Tab
step "Return (Settings)" key Return
for _ in $(seq 1 11); do step "Tab" key Tab; done
step "Escape" key Escape
