# Sourced by the test scripts. start_display_if_needed: without a DISPLAY, starts a private
# Xvfb (a free display number chosen by the server) and exports DISPLAY; stop_display ends
# that server again and does nothing when none was started. -noreset: by default the server
# resets whenever its last client leaves, and a GUI test connecting in that moment is
# refused; one test process after another leaves it without clients all the time.
xvfb_pid=""

start_display_if_needed() {
  [ -n "${DISPLAY:-}" ] && return 0
  local displayfile
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$displayfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
}

stop_display() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
