# Sourced by the scripts: what they need to know of the system they run on.
#   KESTROLA_JOBS   parallel jobs of builds and test runs (default: every processor)
# The one clang of both supported releases, for the sanitizer and fuzzing builds and the layout
# check: each clang-format version lays code out a little differently, and each clang has its
# own sanitizer runtime, so a pinned version gives one answer on every supported system.
kestrola_clang_version=19
kestrola_jobs="${KESTROLA_JOBS:-$(nproc)}"

# debian_codename: prints the release's code name (bookworm, trixie) from os-release, or
# explains which releases are supported and fails.
debian_codename() {
  local file="${KESTROLA_OS_RELEASE:-/etc/os-release}" id="" codename="" pretty=""
  if [ -r "$file" ]; then
    id="$(sed -n 's/^ID=//p' "$file" | tr -d '"')"
    codename="$(sed -n 's/^VERSION_CODENAME=//p' "$file" | tr -d '"')"
    pretty="$(sed -n 's/^PRETTY_NAME=//p' "$file" | tr -d '"')"
  fi
  if [ "$id" = debian ]; then
    case "$codename" in
      bookworm | trixie)
        echo "$codename"
        return 0
        ;;
    esac
  fi
  echo "Kestrola's scripts support Debian 12 (bookworm) and Debian 13 (trixie);" \
    "this system is ${pretty:-unknown} (read from $file)." >&2
  return 1
}
