#!/usr/bin/env bash
# launch-test.sh PROBE_EXE FAKE_INSTALLER_EXE
# Only a file whose signature verifies is started, with exactly the arguments given. The fake
# installer is signed here with a throwaway self-signed certificate (Wine checks a signature's
# integrity, not whether its signer is trusted).
set -euo pipefail
probe=$1 installer=$2
source "$(dirname "$0")/../support/test-time.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail=0

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=OrvoSetup test signer" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1
sign() { osslsigncode sign -certs cert.pem -key key.pem -n "test installer" -in "$1" -out "$2" >/dev/null; }

cp "$installer" unsigned.exe
sign unsigned.exe signed.exe
for name in started noargs writer tampered; do cp signed.exe "$name.exe"; done
# One byte of the code changed after signing: the digest no longer matches.
python3 - tampered.exe <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[0x400 + 17] ^= 0xFF
open(p, "wb").write(b)
PY

probe_case() {  # probe_case WANT MODE FILE ARGS
  local got
  got=$(wine "$probe" "$2" "$(winepath -w "$work/$3")" "$4" 2>/dev/null | tr -d '\r') || true
  if [ "$got" = "$1" ]; then echo "ok       $3 ($2): $got"; else echo "FAILED   $3 ($2): got '$got', want '$1'"; fail=1; fi
}
probe_case not-verified plain missing.exe "a b c d e"
probe_case not-verified plain unsigned.exe "a b c d e"
probe_case not-verified plain tampered.exe "a b c d e"
# Held by a writer (a scanner, say), the file cannot be checked: no verdict, no start.
probe_case check-failed writer writer.exe "a b c d e"
probe_case started plain started.exe "0123456789abcdef0123456789abcd 78 1056 en zyn"
probe_case started plain noargs.exe ""

# The started ones write their record; bounded wait. The refused ones were probed before
# them, so their records, had they been started, would be there by then as well.
records_written() { [ -e started.exe.record ] && [ -e noargs.exe.record ]; }
wait_until 60 records_written || true
want=$'0123456789abcdef0123456789abcd\n78\n1056\nen\nzyn'
if [ "$(cat started.exe.record 2>/dev/null)" = "$want" ]; then echo "ok       arguments arrived"
else echo "FAILED   started.exe got '$(cat started.exe.record 2>/dev/null)'"; fail=1; fi
if [ -e noargs.exe.record ] && [ ! -s noargs.exe.record ]; then echo "ok       no arguments"
else echo "FAILED   noargs.exe record missing or not empty"; fail=1; fi
for name in unsigned tampered writer; do
  if [ -e "$name.exe.record" ]; then echo "FAILED   $name.exe was started"; fail=1; fi
done
exit $fail
