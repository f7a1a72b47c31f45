#!/usr/bin/env bash
# Takes pictures of Kestrola's windows under a private Xvfb (no window manager, so without
# title bars) and writes screenshot-{main,stream,settings,startup}.png: at 96 dpi into docs/,
# or at the resolution and into the directory given (scripts/screenshots.sh 192 /tmp/shots).
# With DESKTOP_FONT set (DESKTOP_FONT="DejaVu Sans 12") an XSETTINGS manager (xsettingsd)
# announces it as the desktop's font, as a desktop's appearance settings do.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dpi="${1:-96}"
out="${2:-$root/docs}"
build="${KESTROLA_BUILD_DIR:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target kestrola_screenshot_helper kestrola >/dev/null
helper="$build/tests/ui/kestrola_screenshot_helper"
program="$build/app/kestrola"

work="$(mktemp -d)"
xvfb_pid=""
helper_pid=""
settings_pid=""
cleanup() {
  if [ -n "$helper_pid" ]; then kill "$helper_pid" 2>/dev/null || true; fi
  if [ -n "$settings_pid" ]; then kill "$settings_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1600x1200x24 -dpi "$dpi" -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$work/display")"
if [ -n "${DESKTOP_FONT:-}" ]; then
  printf 'Gtk/FontName "%s"\n' "$DESKTOP_FONT" >"$work/xsettingsd.conf"
  xsettingsd -c "$work/xsettingsd.conf" 2>/dev/null &
  settings_pid=$!
  sleep 1  # it owns the settings selection before any window starts
fi

mkdir -p "$out"
shoot() {
  local which="$1" title="$2" file="$3"
  (cd "$work" && exec "$helper" "$which") &
  helper_pid=$!
  local id
  id="$(timeout 20 xdotool search --sync --onlyvisible --name "^${title}\$" | head -n1)"
  sleep 1  # let the first frame be drawn
  import -window "$id" "$out/$file"
  kill "$helper_pid"
  wait "$helper_pid" || true
  helper_pid=""
  echo "$out/$file"
}

# The start-up window of a first start: the real program in an empty base directory, with a
# stand-in python3 whose venv creation takes a while. The update check goes to a closed
# loopback port instead of the network.
shoot_startup() {
  local base="$work/first start" id
  mkdir -p "$base/bin"
  printf '%s\n' '#!/bin/sh' 'PATH=/usr/bin:/bin' \
    '[ "$1" = -V ] && { echo "Python 3.11.2"; exit 0; }' \
    'sleep 4' \
    'mkdir -p "$3/bin" && printf "#!/bin/sh\n" >"$3/bin/python3" && chmod 755 "$3/bin/python3"' \
    >"$base/bin/python3"
  chmod 755 "$base/bin/python3"
  (cd "$base" && PATH="$base/bin:$PATH" https_proxy=http://127.0.0.1:9 exec "$program") &
  helper_pid=$!
  id="$(timeout 20 xdotool search --sync --onlyvisible --name '^Starting Kestrola$' | head -n1)"
  sleep 1  # a few pulses of the bar
  import -window "$id" "$out/screenshot-startup.png"
  kill "$helper_pid"  # it quits once the running command has ended
  wait "$helper_pid" || true
  helper_pid=""
  echo "$out/screenshot-startup.png"
}

# The version is written once, in CMakeLists.txt; the build puts it into a generated header.
version="$(sed -n 's/^#define KESTROLA_VERSION "\(.*\)"$/\1/p' "$build/generated/KestrolaVersion.h")"
shoot main "Kestrola - $version By Dovrane" screenshot-main.png
shoot stream "Add Stream" screenshot-stream.png
shoot settings "Settings" screenshot-settings.png
shoot_startup
