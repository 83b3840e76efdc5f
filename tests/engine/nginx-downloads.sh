#!/usr/bin/env bash
# Whole downloads from a real nginx on 127.0.0.1 through the console driver: for every size
# the result's SHA-256 equals the source's and its file time is the server's Last-Modified.
# Then Ctrl+C (SIGINT to the Wine process): the driver stops with 102 and keeps the index,
# and the next run completes the file.
#   nginx-downloads.sh SOURCE_DIR DRIVER_EXE
set -euo pipefail
src=${1:?source dir} driver=${2:?driver exe}
source "$src/tests/engine/nginx-work.sh"

# 3.9 MiB runs on three connections, 100 MiB on five.
sizes="0 1 16383 16384 524289 4089446 104857600"
for n in $sizes; do
  head -c "$n" /dev/urandom >"$work/www/f$n"
  touch -d '2015-10-21 07:28:00 UTC' "$work/www/f$n"
done
chmod 644 "$work/www"/*
nginx_start "$work" 'location /slow/ { alias '"$work"'/www/; limit_rate 256k; }'

fail=0
for n in $sizes; do
  rc=0
  wine "$driver" --quiet --timeout 5000 --retry 2 300 \
    "http://127.0.0.1:$NGINX_PORT/f$n" "$work/out/f$n" </dev/null || rc=$?
  want=$(sha256sum <"$work/www/f$n")
  got=$(sha256sum <"$work/out/f$n" 2>/dev/null || echo missing)
  wtime=$(stat -c %Y "$work/www/f$n")
  gtime=$(stat -c %Y "$work/out/f$n" 2>/dev/null || echo missing)
  if [ "$rc" != 0 ] || [ "$want" != "$got" ] || [ "$wtime" != "$gtime" ]; then
    echo "FAIL size $n: exit $rc, sha256 ${got%% *} want ${want%% *}, time $gtime want $wtime"
    fail=1
  else
    echo "ok   size $n"
  fi
  [ ! -e "$work/out/f$n.idx" ] || { echo "FAIL size $n: index left after completion"; fail=1; }
done

rc=0
wine "$driver" --quiet "http://127.0.0.1:$NGINX_PORT/slow/f104857600" "$work/out/int" \
  </dev/null &
pid=$!
# Ctrl+C once the download is under way: the index is on disk and holds a block.
has_marks() {
  python3 - "$work/out/int.idx" <<'PY'
import struct, sys
try:
    b = open(sys.argv[1], "rb").read()
    n = struct.unpack_from("<I", b, 33)[0]
    h = 37 + 2 * n + 48
    size = struct.unpack_from("<Q", b, 37 + 2 * n + 32)[0]
    sys.exit(0 if any(b[h + 8:h + 8 + ((size + 16383) // 16384 + 7) // 8]) else 1)
except (OSError, struct.error):
    sys.exit(1)
PY
}
wait_until 60 has_marks || echo "no block marked before Ctrl+C"
kill -INT "$pid"
wait "$pid" || rc=$?
[ "$rc" = 102 ] || { echo "FAIL: Ctrl+C: exit $rc, want 102"; fail=1; }
[ -s "$work/out/int.idx" ] || { echo "FAIL: Ctrl+C: the index is gone"; fail=1; }
rc=0
wine "$driver" --quiet "http://127.0.0.1:$NGINX_PORT/f104857600" "$work/out/int" </dev/null ||
  rc=$?
if [ "$rc" != 0 ] || ! cmp -s "$work/out/int" "$work/www/f104857600"; then
  echo "FAIL: the run after Ctrl+C: exit $rc or the file differs"
  fail=1
else
  echo "ok   Ctrl+C stops, the next run completes"
fi
exit $fail
