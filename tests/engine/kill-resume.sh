#!/usr/bin/env bash
# SIGKILL of the downloading Wine process at random moments, 20 times, against a paced nginx.
# After every kill the marked blocks hold the source's bytes and no mark is lost; what a kill
# wastes (bytes nginx sent beyond what got marked) is at most the store's eight buffers of
# 512 KiB; the last run completes the file exactly.
#   kill-resume.sh SOURCE_DIR DRIVER_EXE
set -euo pipefail
src=${1:?source dir} driver=${2:?driver exe}
source "$src/tests/engine/nginx-work.sh"
size=$((128 << 20))
head -c "$size" /dev/urandom >"$work/www/f"
chmod 644 "$work/www/f"
nginx_start "$work" 'location /slow/ { alias '"$work"'/www/; limit_rate 256k; }'
log=$work/logs/access.log
out=$work/out/f

# Sum of body bytes nginx logged for the file; the state of the index as "marked-bytes".
served() { awk '$7 ~ /\/f$/ { s += $10 } END { print s + 0 }' "$log"; }
check_idx() {
  python3 - "$out" "$work/www/f" "$work/marks" <<'PY'
import os, struct, sys
out, source, marks = sys.argv[1:4]
try:
    b = open(out + ".idx", "rb").read()
except OSError:
    b = b""
prev = open(marks, "rb").read() if os.path.exists(marks) else b""
def bits_of(raw):
    if len(raw) < 37 or struct.unpack_from("<I", raw, 0)[0] != 29:
        return None, 0
    n = struct.unpack_from("<I", raw, 33)[0]
    h = 37 + 2 * n + 48
    size = struct.unpack_from("<Q", raw, 37 + 2 * n + 32)[0]
    blocks = (size + 16383) // 16384
    area = raw[h + 8:h + 8 + (blocks + 7) // 8]
    return [i for i in range(blocks) if i // 8 < len(area) and area[i // 8] & (0x80 >> (i % 8))], size
marked, size = bits_of(b)
if marked is None:
    print("0")
    sys.exit(0 if not prev else 3)
old = set(struct.unpack("<%dI" % (len(prev) // 4), prev))
lost = old - set(marked)
if lost:
    print("lost marks", sorted(lost)[:5], file=sys.stderr); sys.exit(4)
with open(out, "rb") as d, open(source, "rb") as s:
    for i in marked:
        d.seek(i * 16384); s.seek(i * 16384)
        if d.read(16384) != s.read(16384):
            print("marked block", i, "differs", file=sys.stderr); sys.exit(5)
open(marks, "wb").write(struct.pack("<%dI" % len(marked), *marked))
print(min(len(marked) * 16384, size))
PY
}

fail=0 kills=0 marked=0
for k in $(seq 1 22); do
  before=$(served)
  wine "$driver" --quiet --keep-index --timeout 3000 --retry 2 300 \
    "http://127.0.0.1:$NGINX_PORT/slow/f" "$out" 5 </dev/null &
  pid=$!
  # The kill falls at a random moment once the run has reached nginx, so a slow start of the
  # Wine process does not turn the kills into kills before the download.
  wait_until 60 eval '[ "$(nginx_open)" -gt 0 ] 2>/dev/null || ! kill -0 "$pid" 2>/dev/null' || true
  sleep "$(python3 -c 'import random; print(round(random.uniform(0.5, 3.0), 2))')"
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "FAIL: run $k completed before its kill; the file is too small for the pace"
    fail=1
    break
  fi
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  kills=$((kills + 1))
  # Every request of the killed run is logged, with all nginx sent on it.
  wait_nginx_quiet || { echo "FAIL after kill $k: nginx kept connections open"; fail=1; break; }
  now=$(check_idx) || { echo "FAIL after kill $k: index check"; fail=1; break; }
  wasted=$(( $(served) - before - (now - marked) ))
  echo "kill $k: marked $now bytes, wasted $wasted"
  if [ "$wasted" -gt $((8 * 524288 + 5 * 16384)) ]; then
    echo "FAIL after kill $k: $wasted bytes fetched and not marked"
    fail=1
  fi
  marked=$now
done
[ "$kills" -ge 20 ] || { echo "FAIL: only $kills kills before the download ended"; fail=1; }

before=$(served)
rc=0
wine "$driver" --quiet --timeout 5000 --retry 2 300 "http://127.0.0.1:$NGINX_PORT/f" "$out" 5 \
  </dev/null || rc=$?
wait_nginx_quiet || { echo "FAIL: nginx kept connections of the last run open"; fail=1; }
refetched=$(( $(served) - before ))
if [ "$rc" != 0 ] || ! cmp -s "$out" "$work/www/f"; then
  echo "FAIL: last run exit $rc or the file differs"
  fail=1
fi
if [ "$refetched" != $((size - marked)) ]; then
  echo "FAIL: last run fetched $refetched bytes, $((size - marked)) were missing"
  fail=1
fi
echo "$kills kills, last run fetched $refetched of $size bytes"
exit $fail
