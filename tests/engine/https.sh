#!/usr/bin/env bash
# https from nginx with a certificate made here. Untrusted: the driver fails with a task error
# and nginx never logs the request (nothing was sent in the clear). With the test authority
# trusted in a private Wine prefix: the download completes exactly. The URL names
# "localhost": Wine matches a certificate's DNS names, not its IP addresses.
#   https.sh SOURCE_DIR DRIVER_EXE TRUST_CERT_EXE
set -euo pipefail
src=${1:?source dir} driver=${2:?driver exe} trust=${3:?trust-cert exe}
source "$src/tools/nginx-env.sh"
work=$(mktemp -d)
pfx=$work/prefix
cleanup() {
  nginx_stop
  [ ! -d "$pfx" ] || WINEPREFIX=$pfx wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/out" "$work/pki"
chmod 755 "$work/www"
head -c $((1500 * 1024)) /dev/urandom >"$work/www/f"
chmod 644 "$work/www/f"

cd "$work/pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 \
  -subj "/CN=OrvoSetup test authority $$" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 \
  -extfile ext 2>/dev/null
openssl x509 -in ca.crt -outform der -out ca.der
cd - >/dev/null
NGINX_TLS_CERT=$work/pki/srv.crt NGINX_TLS_KEY=$work/pki/srv.key nginx_start "$work"
log=$work/logs/access.log
url="https://localhost:$NGINX_TLS_PORT/f"

fail=0
rc=0
wine "$driver" --quiet --timeout 5000 --retry 2 300 "$url" "$work/out/untrusted" </dev/null || rc=$?
[ "$rc" -ge 1 ] && [ "$rc" -le 20 ] ||
  { echo "FAIL: untrusted certificate: exit $rc, want a task error"; fail=1; }
if grep -q '/f ' "$log"; then
  echo "FAIL: nginx saw the request despite the untrusted certificate:"; cat "$log"; fail=1
fi
echo "untrusted: exit $rc, $(grep -c . "$log" || true) access log lines"

# A private prefix shares the shared one's drive_c but has its own registry and wineserver,
# so the test authority is trusted nowhere else.
mkdir -p "$pfx/dosdevices"
cp -a "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" "$WINEPREFIX/userdef.reg" \
  "$WINEPREFIX/.update-timestamp" "$pfx/"
ln -s "$WINEPREFIX/drive_c" "$pfx/drive_c"
ln -s ../drive_c "$pfx/dosdevices/c:"
ln -s / "$pfx/dosdevices/z:"
export WINEPREFIX=$pfx
wineserver -p </dev/null >/dev/null 2>&1
rc=0
wine "$trust" "$work/pki/ca.der" </dev/null || rc=$?
[ "$rc" = 0 ] || { echo "FAIL: trust-cert exit $rc"; fail=1; }
rc=0
wine "$driver" --quiet --timeout 5000 --retry 2 300 "$url" "$work/out/trusted" </dev/null || rc=$?
if [ "$rc" != 0 ] || ! cmp -s "$work/out/trusted" "$work/www/f"; then
  echo "FAIL: trusted certificate: exit $rc or the file differs"; fail=1
else
  echo "trusted: complete"
fi
exit $fail
