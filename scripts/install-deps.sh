#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Kestrola needs.
# Idempotent; works as root or through sudo.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

PACKAGES=(
  build-essential cmake pkg-config git
  libgtk2.0-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth xdotool x11-utils imagemagick
  ffmpeg python3 python3-venv
  openssl libssl-dev ca-certificates procps
  desktop-file-utils xdg-utils dpkg-dev file librsvg2-common
  faketime
  metacity lintian appstream
  xsettingsd libgail-common
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# streamlink 7.x lives in bookworm-backports; the main suite's 5.2.1 lacks options we pass.
backports_list=/etc/apt/sources.list.d/kestrola-backports.list
need_backports=0
if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "deb http://deb.debian.org/debian bookworm-backports main" | $SUDO tee "$backports_list" >/dev/null
  need_backports=1
fi
streamlink_ok=0
if dpkg-query -W -f='${Version}' streamlink 2>/dev/null | grep -qE '^[7-9]'; then
  streamlink_ok=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $streamlink_ok -eq 0 ] || [ $need_backports -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ $streamlink_ok -eq 0 ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -t bookworm-backports streamlink python3-streamlink
  fi
fi
