#!/usr/bin/env bash
# The engine against what users would pick: its driver (5 threads, under Wine), a plain
# WinHTTP loop (5 connections, under Wine), aria2c -x5 and curl, all fetching one generated
# file from a private nginx on 127.0.0.1; first over loopback, then through linkproxy.py
# (20 ms each way, 4 MiB/s per connection). Rows interleave, each ROUNDS times; every result
# is checked by SHA-256. Called by tools/run-bench.sh engine [LOOP_MiB [LINK_MiB [ROUNDS]]].
set -euo pipefail
: "${BENCH_EXE:?run through tools/run-bench.sh engine}"
: "${BUILD_DIR:?run through tools/run-bench.sh engine}"

# "gaps [MiB]" instead: one download of each WinHTTP row through the link under strace, and
# where the time of a GET goes (gaps.py), with the engine's flushes.
mode=table
if [ "${1:-}" = gaps ]; then
  command -v strace >/dev/null || { echo "gaps needs strace (apt-get install strace)" >&2; exit 1; }
  mode=gaps
  shift
  set -- 1 "${1:-32}" 1
fi
loop_mib=${1:-512}
link_mib=${2:-96}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rtt_exe="$BUILD_DIR/bench/engine/bench_engine_rtt.exe"

# The engine's console driver; the rows of the engine are left out while it is not built.
cmake --build "$BUILD_DIR" --target httpdown-get >/dev/null 2>&1 || true
driver=${DRIVER:-$(find "$BUILD_DIR" -name httpdown-get.exe -not -path '*/wineprefix/*' 2>/dev/null | head -n 1)}
rows=(engine plain aria2c curl)
if [ -z "$driver" ]; then
  echo "note: httpdown-get.exe is not built; the engine's rows are left out" >&2
  rows=(plain aria2c curl)
fi

winpath() { local p=$1; echo "Z:${p//\//\\}"; }

source "$root/tools/nginx-env.sh"
work=$(mktemp -d /tmp/bench-engine.XXXXXX)
proxy_pid=
cleanup() {
  set +e
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  fi
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out"
chmod 755 "$work" "$work/www"
# One generated file; what each condition fetches is a prefix of it.
big=$((loop_mib > link_mib ? loop_mib : link_mib))
head -c $((big * 1048576)) /dev/urandom >"$work/source.bin"
head -c $((loop_mib * 1048576)) "$work/source.bin" >"$work/www/file.bin"
head -c $((link_mib * 1048576)) "$work/source.bin" >"$work/www/link.bin"
rm -f "$work/source.bin"
chmod 644 "$work/www/"*.bin
sum_loop=$(sha256sum <"$work/www/file.bin" | cut -d' ' -f1)
sum_link=$(sha256sum <"$work/www/link.bin" | cut -d' ' -f1)
nginx_start "$work" 'access_log off;'

python3 "$here/linkproxy.py" "$NGINX_PORT" --delay 0.020 --rate 4194304 \
  --port-file "$work/proxy.port" >/dev/null 2>"$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
proxy_port=$(cat "$work/proxy.port")

if [ "$mode" = gaps ]; then
  url="http://127.0.0.1:$proxy_port/link.bin"
  for row in plain engine; do
    exe=("$BENCH_EXE")
    [ "$row" = engine ] && exe=("$driver" --quiet)
    [ -n "${exe[0]}" ] || continue
    strace -f -tt -e trace=sendmsg,sendto,recvmsg,recvfrom,fsync,fdatasync -o "$work/strace" \
      wine "${exe[@]}" "$url" "$(winpath "$work/out/$row.bin")" 5 >/dev/null 2>&1
    [ "$(sha256sum <"$work/out/$row.bin" | cut -d' ' -f1)" = "$sum_link" ] || echo "$row: wrong file"
    echo "$row, $link_mib MiB over the link: $(python3 "$here/gaps.py" "$work/strace");" \
      "$(grep -c 'fsync(' "$work/strace") fsync calls"
    rm -f "$work/out/$row.bin"*
  done
  exit 0
fi

# The persistent wineserver of this prefix: its CPU is not in a child's rusage, so it is read
# from /proc before and after each Wine row and added to that row.
# Its working folder is .../server-DEV-INODE of the prefix.
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
ws_pid=
for p in $(pgrep -x wineserver32; pgrep -x wineserver); do
  [ "$(basename "$(readlink "/proc/$p/cwd" 2>/dev/null)")" = "$server_dir" ] && ws_pid=$p && break
done
[ -n "$ws_pid" ] || echo "note: wineserver of $WINEPREFIX not found; its CPU is left out" >&2
tck=$(getconf CLK_TCK)
ws_cpu() {
  if [ -z "$ws_pid" ]; then echo 0; return; fi
  sed 's/^.*) //' "/proc/$ws_pid/stat" | awk -v t="$tck" '{ printf "%.2f", ($12 + $13) / t }'
}


runs="$work/runs.tsv"
: >"$runs"
# run_row CONDITION ROW ROUND URL SHA BYTES
run_row() {
  local cond=$1 row=$2 round=$3 url=$4 want=$5 bytes=$6
  local out="$work/out/$row.bin" rc=0 ws0 ws1 wsd=0
  rm -f "$out" "$out".*
  ws0=$(ws_cpu)
  case $row in
  engine) /usr/bin/time -f '%e %U %S %M' -o "$work/time" wine "$driver" --quiet "$url" "$(winpath "$out")" 5 ;;
  plain) /usr/bin/time -f '%e %U %S %M' -o "$work/time" wine "$BENCH_EXE" "$url" "$(winpath "$out")" 5 ;;
  aria2c) /usr/bin/time -f '%e %U %S %M' -o "$work/time" aria2c --no-conf -q -x5 -s5 -k1M \
    --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
    -d "$work/out" -o "$row.bin" "$url" ;;
  curl) /usr/bin/time -f '%e %U %S %M' -o "$work/time" curl -sS -f -o "$out" "$url" ;;
  esac >"$work/row.log" 2>&1 || rc=$?
  ws1=$(ws_cpu)
  case $row in engine | plain) wsd=$(awk -v a="$ws0" -v b="$ws1" 'BEGIN { printf "%.2f", b - a }') ;; esac
  local secs user sys rss ok=ok
  read -r secs user sys rss < <(tail -n 1 "$work/time")
  if [ "$rc" -ne 0 ]; then
    ok="exit $rc"
  elif [ "$(sha256sum <"$out" | cut -d' ' -f1)" != "$want" ]; then
    ok="wrong file"
  fi
  if [ "$ok" != ok ]; then
    echo "  $cond / $row round $round: $ok" >&2
    sed 's/^/    /' "$work/row.log" | tail -n 5 >&2
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$cond" "$row" "$round" "$secs" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" "$wsd" "$rss" "$bytes" "$ok" >>"$runs"
  rm -f "$out" "$out".*
}

# run_condition NAME URL SHA BYTES: ROUNDS rounds, the row order rotating each round.
run_condition() {
  local cond=$1 url=$2 want=$3 bytes=$4 r i n=${#rows[@]}
  for r in $(seq "$rounds"); do
    for i in $(seq 0 $((n - 1))); do
      local row=${rows[$(((i + r) % n))]}
      run_row "$cond" "$row" "$r" "$url" "$want" "$bytes"
      printf '  %s round %d: %-7s %s s\n' "$cond" "$r" "$row" "$(tail -n 1 "$runs" | cut -f4)" >&2
    done
  done
}

rtt=$(wine "$rtt_exe" 100000)
start=()
for _ in 1 2 3; do
  /usr/bin/time -f '%e' -o "$work/time" wine "$rtt_exe" 0
  start+=("$(tail -n 1 "$work/time")")
done
start_med=$(printf '%s\n' "${start[@]}" | sort -n | sed -n 2p)

echo "engine benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(wine --version 2>/dev/null)" >&2
run_condition "loopback, unpaced, $loop_mib MiB" "http://127.0.0.1:$NGINX_PORT/file.bin" \
  "$sum_loop" $((loop_mib * 1048576))
run_condition "link, 20 ms each way, 4 MiB/s per connection, $link_mib MiB" \
  "http://127.0.0.1:$proxy_port/link.bin" "$sum_link" $((link_mib * 1048576))

# 5 sections of 512 KiB in flight, each taking its transfer at 4 MiB/s plus one round trip.
limit=$(awk 'BEGIN { printf "%.2f", 5 * 0.5 / (0.5 / 4 + 0.040) }')
# The same for a file of this size: whole rounds of five sections, plus the HEAD's round trip.
finite=$(awk -v m="$link_mib" 'BEGIN { r = int((m * 2 + 4) / 5); printf "%.2f", m / (r * (0.5 / 4 + 0.040) + 0.040) }')
echo
echo "wineserver round trip: $rtt us (100000 waits on a signalled event); Wine process start and end: $start_med s"
echo "rounds per row: $rounds, interleaved; CPU = user + system of the process tree, plus for the"
echo "Wine rows the wineserver's CPU over the row (shown apart); design limit on the link: $limit MiB/s"
echo "(for $link_mib MiB in whole rounds of five sections and one HEAD: $finite MiB/s)"
python3 "$here/table.py" "$runs" "$limit" "$finite"
