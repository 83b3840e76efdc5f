#!/usr/bin/env bash
# stamped-read-test.sh STAMP_TOOL READER_EXE
# A stamped copy of a real program reads its own block under Wine; an unstamped one does not.
set -euo pipefail
tool=$1 reader=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$reader" "$work/plain.exe"
out=$(wine "$work/plain.exe" | tr -d '\r') || true
[ "$out" = "FALSE" ] || { echo "unstamped copy: got '$out'"; exit 1; }

python3 "$tool" --link 'http://127.0.0.1:8080/clients/Orvo_Setup-1.exe?a=1&b=2' \
  --trans-id 0123456789abcdef0123456789abcd --offer-id 78 --vendor-id 1056 --region en \
  --game-abbr 'z&y' -o "$work/stamped.exe" "$work/plain.exe" >/dev/null 2>&1 &&
  { echo "the tool accepted a link whose file name the program refuses"; exit 1; }

python3 "$tool" --link 'http://127.0.0.1:8080/a&b/Orvo_Setup-1.exe' \
  --trans-id 0123456789abcdef0123456789abcd --offer-id 78 --vendor-id 1056 --region en \
  --game-abbr 'z&y' -o "$work/stamped.exe" "$work/plain.exe"
out=$(wine "$work/stamped.exe" | tr -d '\r')
want=$'TRUE\nhttp://127.0.0.1:8080/a&b/Orvo_Setup-1.exe\n0123456789abcdef0123456789abcd 78 1056 en z&y'
if [ "$out" != "$want" ]; then
  printf 'stamped copy printed:\n%s\nwanted:\n%s\n' "$out" "$want"
  exit 1
fi

# A release is signed after stamping: the signature follows the block and changes nothing
# the program reads; a signed program is not stamped again.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj "/CN=OrvoSetup test signer" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$work/stamped.exe" \
  -out "$work/signed.exe" >/dev/null
out=$(wine "$work/signed.exe" | tr -d '\r')
[ "$out" = "$want" ] || { echo "signed copy: got '$out'"; exit 1; }
if python3 "$tool" --link 'http://h/setup.exe' -o "$work/again.exe" "$work/signed.exe" 2>/dev/null ||
   [ -e "$work/again.exe" ]; then
  echo "the tool stamped a signed program"; exit 1
fi

# Without tracking fields the program still has its link, and no arguments.
python3 "$tool" --link 'http://h/setup.exe' -o "$work/nofields.exe" "$work/plain.exe"
out=$(wine "$work/nofields.exe" | tr -d '\r')
[ "$out" = $'TRUE\nhttp://h/setup.exe' ] || { echo "no fields: got '$out'"; exit 1; }
echo "ok"
