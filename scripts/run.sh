#!/usr/bin/env bash
# Installs what Kestrola needs, builds it and starts it in the current directory, which
# becomes its base directory (streams.json, settings.txt, videos/, Dependencies/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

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
