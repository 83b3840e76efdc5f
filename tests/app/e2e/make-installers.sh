#!/usr/bin/env bash
# Makes the installers the end-to-end tests serve, from the built stand-in installer:
#   make-installers.sh INSTALLER_EXE OUT_DIR [DLL]
# OUT_DIR/signed.exe    signed with a throwaway self-signed certificate made here
# OUT_DIR/unsigned.exe  the build as it is
# OUT_DIR/tampered.exe  the signed file with one byte of its code changed after signing
# OUT_DIR/signed-dll.exe  DLL signed with the same certificate (a file that verifies but
#                         cannot be started), when DLL is given
set -euo pipefail

src=${1:?installer exe}
out=${2:?output folder}
dll=${3:-}
mkdir -p "$out"
work=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 7 \
  -subj "/CN=OrvoSetup Test Signer" \
  -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

cp "$src" "$work/unsigned.exe"
osslsigncode sign -h sha256 -certs "$work/cert.pem" -key "$work/key.pem" \
  -n "OrvoSetup test installer" -in "$work/unsigned.exe" -out "$work/signed.exe" >/dev/null

# The mark is a constant of the program, inside the hashed image; the signature stays
# in place, so only the integrity check can notice.
python3 - "$work/signed.exe" "$work/tampered.exe" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
mark = b"recording-installer-mark:ORIGINAL"
at = data.find(mark)
if at < 0 or data.find(mark, at + 1) >= 0:
    sys.exit("make-installers: the mark is not in the file exactly once")
data[at + len(mark) - 8:at + len(mark)] = b"TAMPERED"
open(sys.argv[2], "wb").write(data)
PY

if [ -n "$dll" ]; then
  osslsigncode sign -h sha256 -certs "$work/cert.pem" -key "$work/key.pem" \
    -n "OrvoSetup test library" -in "$dll" -out "$work/signed-dll.exe" >/dev/null
  mv -f "$work/signed-dll.exe" "$out/signed-dll.exe"
fi
for f in signed unsigned tampered; do mv -f "$work/$f.exe" "$out/$f.exe"; done
cp -f "$work/cert.pem" "$out/signer.pem"
