#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
# Idempotent: when everything is present it only checks and says nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
third=${THIRD_PARTY_DIR:-$root/third_party}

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

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  need_update=1
fi
for p in "${packages[@]}"; do
  name=$p
  [ "$p" = wine32 ] && name=wine32:i386
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || missing+=("$name")
done

has_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! has_deb_src; then
  cat <<'SRC' | as_root tee /etc/apt/sources.list.d/project-deb-src.sources >/dev/null
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# TinyXML is built from Debian's source package; nothing of it is committed.
if [ ! -f "$third/tinyxml/tinyxml.h" ]; then
  mkdir -p "$third"
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq tinyxml >/dev/null 2>&1 || apt-get source -qq tinyxml)
  src=$(find "$tmp" -maxdepth 1 -mindepth 1 -type d -name 'tinyxml-*' | head -n 1)
  [ -n "$src" ] || { echo "setup: tinyxml source not found" >&2; exit 1; }
  rm -rf "$third/tinyxml"
  mv "$src" "$third/tinyxml"
  rm -rf "$tmp"
fi
