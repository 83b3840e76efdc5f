#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
# Idempotent: when everything is present it only checks and says nothing.
# Safe to run twice at once: the set-up holds a lock of its own, so a second run waits for
# the first and then finds everything there. It waits for the package manager's locks (an
# apt-get or dpkg of another program) rather than failing at once.
#   SETUP_LOCK_WAIT      seconds to wait for another set-up (default 1800)
#   SETUP_APT_LOCK_WAIT  seconds to wait for each locked apt-get (default 300)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
third=${THIRD_PARTY_DIR:-$root/third_party}
# One for the machine: the package manager is one too. /tmp is there for root and users.
lock_file=/tmp/orvosetup-setup-deps.lock
lock_wait=${SETUP_LOCK_WAIT:-1800}
apt_wait=${SETUP_APT_LOCK_WAIT:-300}

packages=(
  cmake make ninja-build
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev
  wine wine32
  googletest
  dpkg-dev
  xvfb xdotool imagemagick fonts-open-sans fonts-wine
  nginx-light
  python3 openssl osslsigncode aria2 curl time
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

has_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}

# What is missing, into missing, need_arch, need_src and need_tinyxml.
survey() {
  missing=()
  need_arch='' need_src='' need_tinyxml=''
  dpkg --print-foreign-architectures | grep -qx i386 || need_arch=1
  local p name
  for p in "${packages[@]}"; do
    name=$p
    [ "$p" = wine32 ] && name=wine32:i386
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$name")
  done
  has_deb_src || need_src=1
  [ -f "$third/tinyxml/tinyxml.h" ] || need_tinyxml=1
}
nothing_missing() { [ ${#missing[@]} -eq 0 ] && [ -z "$need_arch$need_src$need_tinyxml" ]; }

# Each step below leaves what survey looks at whole or not at all, so a run that finds
# everything there needs no lock.
survey
nothing_missing && exit 0

[ -e "$lock_file" ] || (umask 0 && : >>"$lock_file") 2>/dev/null || true
# Read-only: a lock file that another user made serves as well.
exec 9<"$lock_file" || { echo "setup: cannot open $lock_file" >&2; exit 1; }
if ! flock -n 9; then
  echo "setup: another set-up is running; waiting for it to finish (at most ${lock_wait}s)"
  flock -w "$lock_wait" 9 || {
    echo "setup: another set-up still holds $lock_file after ${lock_wait}s; giving up" >&2
    exit 1
  }
fi
survey  # the other run may have installed it meanwhile
nothing_missing && exit 0

state=$(mktemp -d)
fetch=
trap 'rm -rf "$state" ${fetch:+"$fetch"}' EXIT

note_apt_wait() {
  [ -e "$state/apt-noted" ] && return 0
  : >"$state/apt-noted"
  echo "setup: the package manager is busy (another apt-get or dpkg); waiting for it" \
    "(at most ${apt_wait}s)"
}
# apt-get's output but for its errors is dropped; only its lock waits are noted, once.
filter_apt_output() {
  local line
  while IFS= read -r line; do
    case $line in "Waiting for cache lock"*) note_apt_wait ;; esac
  done
}

# apt-get as root ("source" as the caller), waiting for the package manager's locks instead
# of failing at once: dpkg's through DPkg::Lock::Timeout; the package lists' (which
# apt-get update takes without any time-out) by trying again until the same time is up.
# Its messages are in English so that a refused lock can be told. No apt-get keeps our lock:
# a service that a package starts would hold it for ever.
apt_get() {
  local run=as_root deadline=$((SECONDS + apt_wait)) left
  [ "$1" = source ] && run=
  while :; do
    left=$((deadline - SECONDS))
    [ "$left" -gt 0 ] || left=1
    if $run env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -q -o DPkg::Lock::Timeout="$left" "$@" 2>"$state/err" 9<&- | filter_apt_output; then
      [ "$1" = source ] || cat "$state/err" >&2
      return 0
    fi
    if ! grep -qE '^E: (Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock)' \
      "$state/err"; then
      cat "$state/err" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      cat "$state/err" >&2
      echo "setup: the package manager is still locked by another program after ${apt_wait}s;" \
        "run the set-up again once it has finished" >&2
      return 1
    fi
    note_apt_wait
    sleep 2
  done
}

if [ -n "$need_arch" ]; then
  # dpkg takes no lock for this: our own lock keeps two set-ups from rewriting its list at once.
  as_root dpkg --add-architecture i386
  need_update=1
fi
if [ -n "$need_src" ]; then
  cat <<'SRC' | as_root tee /etc/apt/sources.list.d/project-deb-src.sources >/dev/null
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi
# A deb-src entry without its index (a run cut short after adding it) needs one too.
if [ -n "$need_tinyxml" ] && ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  apt_get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_get install -y --no-install-recommends "${missing[@]}"
fi

# TinyXML is built from Debian's source package; nothing of it is committed. Fetched beside
# its place and renamed into it, so that it appears whole.
if [ -n "$need_tinyxml" ]; then
  mkdir -p "$third"
  fetch=$(mktemp -d "$third/.tinyxml-fetch.XXXXXX")
  (cd "$fetch" && apt_get source tinyxml)
  src=$(find "$fetch" -maxdepth 1 -mindepth 1 -type d -name 'tinyxml-*' | head -n 1)
  [ -n "$src" ] || { echo "setup: tinyxml source not found" >&2; exit 1; }
  rm -rf "$third/tinyxml"
  mv "$src" "$third/tinyxml"
fi
