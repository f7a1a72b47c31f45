#!/usr/bin/env bash
# Installs what building and running Kestrola needs, builds it (the program alone, without
# the tests) and starts it in the current directory, which becomes its base directory
# (streams.json, settings.txt, videos/, Dependencies/, kestrola.lock).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A desktop program: without a display it could only fail after the whole build.
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY is not set). Kestrola is a desktop program: start this" \
    "from a terminal of your desktop session, or set DISPLAY to an X display you may use." >&2
  exit 1
fi
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DKESTROLA_BUILD_TESTS=OFF -DKESTROLA_BUILD_BENCH=OFF

# Give a first start what it needs even offline: a venv that sees Debian's streamlink (pip
# then upgrades it inside the venv when the package index is reachable) and Debian's ffmpeg
# for muxing and remuxing. An existing venv or ffmpeg is left alone, unless the venv is one
# that Kestrola would make again (no pip, or a creation or upgrade cut short).
mkdir -p Dependencies
if [ ! -e Dependencies/venv/bin/python3 ] || [ ! -e Dependencies/venv/bin/pip ] ||
  [ -e Dependencies/venv.unfinished ]; then
  rm -rf Dependencies/venv Dependencies/venv.unfinished
  /usr/bin/python3 -m venv --system-site-packages Dependencies/venv
fi
if [ ! -e Dependencies/ffmpeg ] && [ -x /usr/bin/ffmpeg ]; then
  ln -s /usr/bin/ffmpeg Dependencies/ffmpeg
fi

exec "${KESTROLA_BUILD_DIR:-$root/build}/app/kestrola"
