#!/usr/bin/env bash
# A disk that fills during the download: the driver ends with error 9 ("Insufficient disk
# space"), or 11 ("Disk Error") when the failed write-back is seen first, and leaves an index that resumes elsewhere to the exact file, fetching only what
# was not marked. Needs root for a small tmpfs; skips (exit 77) without it.
#   disk-full.sh SOURCE_DIR DRIVER_EXE
set -euo pipefail
src=${1:?source dir} driver=${2:?driver exe}
source "$src/tools/nginx-env.sh"
source "$src/tests/engine/nginx-quiet.sh"
[ "$(id -u)" = 0 ] || { echo "skipped: a tmpfs needs root"; exit 77; }
work=$(mktemp -d)
cleanup() {
  nginx_stop
  mountpoint -q "$work/small" && umount "$work/small"
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/small" "$work/big"
chmod 755 "$work/www"
mount -t tmpfs -o size=3m tmpfs "$work/small" 2>/dev/null ||
  { echo "skipped: cannot mount a tmpfs here"; exit 77; }
size=$((8 << 20))
head -c "$size" /dev/urandom >"$work/www/f"
chmod 644 "$work/www/f"
nginx_start "$work"
log=$work/logs/access.log
served() { awk '$7 ~ /\/f$/ { s += $10 } END { print s + 0 }' "$log"; }

fail=0
rc=0
wine "$driver" --quiet --timeout 5000 --retry 2 300 "http://127.0.0.1:$NGINX_PORT/f" \
  "$work/small/f" 5 </dev/null || rc=$?
[ "$rc" = 9 ] || [ "$rc" = 11 ] || { echo "FAIL: exit $rc on a full disk, want 9 or 11"; fail=1; }
[ -s "$work/small/f.idx" ] || { echo "FAIL: no index left on the full disk"; fail=1; }
marked=$(python3 - "$work/small/f.idx" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
n = struct.unpack_from("<I", b, 33)[0]
h = 37 + 2 * n + 48
size = struct.unpack_from("<Q", b, 37 + 2 * n + 32)[0]
blocks = (size + 16383) // 16384
area = b[h + 8:h + 8 + (blocks + 7) // 8]
print(min(16384 * sum(bin(x).count("1") for x in area), size))
PY
) || { echo "FAIL: the index left behind does not parse"; marked=0; fail=1; }
echo "full disk: exit $rc, $marked bytes marked"

# The same files on a disk with room: the download resumes and completes.
cp --sparse=always "$work/small/f" "$work/small/f.idx" "$work/big/"
before=$(served)
rc=0
wine "$driver" --quiet --timeout 5000 --retry 2 300 "http://127.0.0.1:$NGINX_PORT/f" \
  "$work/big/f" 5 </dev/null || rc=$?
wait_nginx_quiet || { echo "FAIL: nginx kept connections of the resumed run open"; fail=1; }
fetched=$(( $(served) - before ))
if [ "$rc" != 0 ] || ! cmp -s "$work/big/f" "$work/www/f"; then
  echo "FAIL: resumed run exit $rc or the file differs"
  fail=1
fi
[ "$fetched" = $((size - marked)) ] ||
  { echo "FAIL: resumed run fetched $fetched bytes, $((size - marked)) were missing"; fail=1; }
echo "resumed: fetched $fetched bytes"
exit $fail
