#!/usr/bin/env bash
# Installs the Debian packages Kestrola needs, each from the running release's own suites
# (Debian 12 "bookworm" or Debian 13 "trixie", read from /etc/os-release):
#   install-deps.sh          what building and running it needs (scripts/run.sh)
#   install-deps.sh --tests  that and what the test command adds (scripts/test.sh)
# Idempotent; works as root or through sudo. KESTROLA_APT_DIR (default /etc/apt) is where
# it looks for and adds sources; KESTROLA_OS_RELEASE (default /etc/os-release) what it reads
# the release from; KESTROLA_LOCK_ROOT (default /) where apt's and dpkg's lock files are, and
# KESTROLA_LOCK_WAIT (default 600) how many seconds it waits for another package manager.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/platform.sh"
codename="$(debian_codename)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# Building and running: the compiler, the libraries, and what the program starts (ffmpeg,
# Python for its private environment, streamlink for that environment to see while offline,
# xdg-open for links).
PACKAGES=(
  build-essential cmake pkg-config file
  libgtk2.0-dev libcurl4-openssl-dev
  ffmpeg python3 python3-venv ca-certificates xdg-utils
)
if [ "${1:-}" = "--tests" ]; then
  PACKAGES+=(
    git libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev
    "clang-$kestrola_clang_version" "libclang-rt-$kestrola_clang_version-dev"
    "llvm-$kestrola_clang_version" # llvm-symbolizer: function names in sanitizer reports
    "clang-format-$kestrola_clang_version"
    "clang-tidy-$kestrola_clang_version" # the static analysis (scripts/tidy.sh)
    xvfb xauth xdotool x11-utils imagemagick metacity
    openssl libssl-dev procps faketime
    desktop-file-utils dpkg-dev librsvg2-common lintian appstream man-db
    exfatprogs exfat-fuse      # the case-insensitive file system of the recording-name test
    xsettingsd libgail-common  # the desktop font and the accessibility tree of the GUI tests
    # scripts/screen-reader.sh: Orca on the accessibility bus, speech into a null output
    orca at-spi2-core dbus speech-dispatcher speech-dispatcher-espeak-ng libao4
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# streamlink 7 or later: Debian 13 has it in its main suite; Debian 12's main suite has 5.2.1,
# which lacks options Kestrola passes, and its own backports suite has 7. A source is added
# only for the release the system runs, never one of another release.
apt_dir="${KESTROLA_APT_DIR:-/etc/apt}"
backports_list="$apt_dir/sources.list.d/kestrola-backports.list"
need_update=0
streamlink_from=()
case "$codename" in
  bookworm)
    if ! grep -rqs "bookworm-backports" "$apt_dir/sources.list" "$apt_dir/sources.list.d/"; then
      echo "deb http://deb.debian.org/debian bookworm-backports main" |
        $SUDO tee "$backports_list" >/dev/null
      need_update=1
    fi
    streamlink_from=(-t bookworm-backports)
    ;;
  *)
    # An earlier version of this script added Debian 12's backports here too; that source
    # would offer Debian 12 packages to this release.
    if grep -qs "bookworm-backports" "$backports_list"; then
      echo "install-deps: removing $backports_list (Debian 12 packages, this is $codename)"
      $SUDO rm -f "$backports_list"
      need_update=1
    fi
    ;;
esac
streamlink_ok=0
if dpkg-query -W -f='${Version}' streamlink 2>/dev/null | grep -qE '^[7-9]'; then
  streamlink_ok=1
fi

# Another package manager at work (unattended-upgrades or a software centre at a desktop's
# first boot) holds apt's and dpkg's locks: apt-get fails at once then, and its own
# DPkg::Lock::Timeout covers only dpkg's two locks, not those of the lists (apt-get update)
# and the downloads. So each apt-get waits until none of the four is held, saying so, for at
# most lock_wait seconds. A lock is the kind apt and dpkg take (fcntl), read from /proc/locks.
lock_root="${KESTROLA_LOCK_ROOT:-}"
lock_wait="${KESTROLA_LOCK_WAIT:-600}"
apt_locks=("$lock_root/var/lib/dpkg/lock-frontend" "$lock_root/var/lib/dpkg/lock"
  "$lock_root/var/lib/apt/lists/lock" "$lock_root/var/cache/apt/archives/lock")

# lock_holder <file>: the process holding a lock on the file, or nothing. /proc/locks names
# the file by device and inode; the device differs from stat's under overlayfs (containers),
# so the inode is matched and, where the holder's descriptors can be read, the file itself.
lock_holder() {
  local file="$1" inode pid fd
  inode="$(stat -L -c %i "$file" 2>/dev/null)" || return 0
  for pid in $(awk -v inode="$inode" '$2 != "->" && $5 > 0 { n = split($6, id, ":"); if (id[n] == inode) print $5 }' /proc/locks); do
    if [ ! -r "/proc/$pid/fd" ]; then
      echo "$pid"
      return 0
    fi
    for fd in "/proc/$pid/fd/"*; do
      if [ "$(readlink -f "$fd" 2>/dev/null)" = "$(readlink -f "$file")" ]; then
        echo "$pid"
        return 0
      fi
    done
  done
}

wait_for_package_manager() {
  local waited=0 told="" file holder
  while :; do
    holder=""
    for file in "${apt_locks[@]}"; do
      holder="$(lock_holder "$file")"
      [ -n "$holder" ] && break
    done
    [ -z "$holder" ] && return 0
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "install-deps: another package manager (process $holder) still holds $file after" \
        "$lock_wait seconds; run this again once it has finished (ps -p $holder shows it)." >&2
      return 1
    fi
    if [ "$holder" != "$told" ]; then
      echo "install-deps: waiting for another package manager (process $holder," \
        "$(cat "/proc/$holder/comm" 2>/dev/null || echo "?")) to finish, at most $lock_wait seconds ..."
      told="$holder"
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

apt_get() {
  wait_for_package_manager
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 "$@"
}

if [ ${#missing[@]} -gt 0 ] || [ $streamlink_ok -eq 0 ] || [ $need_update -eq 1 ]; then
  apt_get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ $streamlink_ok -eq 0 ]; then
    apt_get install -y -qq --no-install-recommends "${streamlink_from[@]}" streamlink \
      python3-streamlink
  fi
fi
