#!/usr/bin/env bash
# The engine's driver under faults, kills, a full disk and a second copy.
#   soak.sh CASE [--long] [--driver PATH]      CASE: kill | diskfull | twocopies | all
# kill       a 64 MiB file from faultserver.py (drops, stalls, 200 for a range, wrong
#            Content-Range, short bodies), the driver SIGKILLed at random moments at least
#            20 times (60 with --long), restarted each time, then let finish: the file must
#            equal the source, no run may succeed on a wrong file, every marked block of the
#            index must hold the source's bytes after each kill, and the bytes the server
#            sent stay within a small multiple of the file (printed).
# diskfull   a small tmpfs (needs root; else skipped, exit 77) fills while the
#            driver writes: exit 9 ("Insufficient disk space"), a sound index, and once the
#            space is back the same index completes the file.
# twocopies  a second driver on the save path of a running one exits 10 ("File access
#            denied"); the first still completes a correct file.
# Under ctest the Wine environment of tools/run-tests.sh is used; by hand the script starts
# one itself (BUILD_DIR, default build/). Every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/support/test-time.sh"
case_name=${1:?usage: soak.sh kill|diskfull|twocopies|all [--long] [--driver PATH]}
shift
long=0
driver=${DRIVER:-}
while [ $# -gt 0 ]; do
  case $1 in
  --long) long=1 ;;
  --driver) driver=$2; shift ;;
  *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
build=${BUILD_DIR:-$root/build}
[ -n "$driver" ] || driver=$(find "$build" -name httpdown-get.exe -not -path '*/wineprefix/*' | head -n 1)
[ -f "$driver" ] || { echo "soak: driver httpdown-get.exe not found" >&2; exit 2; }

# A wineserver of the prefix already running (a benchmark, a test run) is used as it is.
wineserver_running() {
  [ -d "$WINEPREFIX" ] || return 1
  local dir p
  dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for p in $(pgrep -x wineserver32; pgrep -x wineserver); do
    [ "$(basename "$(readlink "/proc/$p/cwd" 2>/dev/null)")" = "$dir" ] && return 0
  done
  return 1
}
own_wine=0
if [ -z "${WINEPREFIX:-}" ]; then
  source "$root/tools/wine-env.sh" "$(cd "$build" && pwd)"
  if ! wineserver_running; then
    wine_env_start
    own_wine=1
  fi
fi

work=$(mktemp -d /tmp/soak.XXXXXX)
server_pid=
mounted=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
cleanup() {
  set +e
  # Only this shell's own background jobs that still run (drivers, the server).
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null; done
  stop_server
  [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
  rm -rf "$work"
  [ "$own_wine" = 1 ] && wine_env_stop
  return 0
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
winpath() { local p=$1; echo "Z:${p//\//\\}"; }
sha() { sha256sum <"$1" | cut -d' ' -f1; }
rand_between() { python3 -c "import random; print(f'{random.uniform($1, $2):.2f}')"; }

# start_server FILE [faultserver options]: sets URL and PORT.
start_server() {
  local file=$1
  shift
  stop_server
  rm -f "$work/port"
  python3 "$here/faultserver.py" "$file" --port-file "$work/port" "$@" 2>"$work/server.log" &
  server_pid=$!
  wait_until 30 test -s "$work/port" || true
  [ -s "$work/port" ] || fail "fault server did not start: $(cat "$work/server.log")"
  PORT=$(cat "$work/port")
  URL="http://127.0.0.1:$PORT/file.bin"
}
server_get() { curl -sS --max-time "$(scaled 30)" "http://127.0.0.1:$PORT/$1"; }

make_source() {
  mkdir -p "$work/src"
  head -c $(($1 * 1048576)) /dev/urandom >"$work/src/file.bin"
}

# start_driver SAVE LOG: runs the driver in the background; sets DRIVER_PID.
start_driver() {
  # Short time-outs and a short wait between passes keep the faults' cost within the run;
  # a failing block still waits the engine's fixed 5 s.
  wine "$driver" --quiet --timeout 5000 --retry 10 1000 "$URL" "$(winpath "$1")" 5 >"$2" 2>&1 &
  DRIVER_PID=$!
}

# wait_driver PID SECS: waits up to SECS (as given: a bound passes through scaled, a
# scenario's kill moment does not) for it to end; sets RC (or "running").
wait_driver() {
  local pid=$1 limit t=0
  limit=$(awk -v s="$2" 'BEGIN { print int(s * 100) }')
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$t" -ge "$limit" ]; then
      RC=running
      return
    fi
    sleep 0.05
    t=$((t + 5))
  done
  RC=0
  wait "$pid" || RC=$?
}

check_index() {
  local out
  out=$(python3 "$here/idxcheck.py" "$work/src/file.bin" "$1") || fail "$2: $out"
  echo "$out"
}

case_kill() {
  local mib=64 kills=20 budget=200 final=150
  local shares=(--drop 0.03 --stall 0.015 --whole 0.01 --badrange 0.02 --short 0.01 --head-drop 0.03)
  # budget and final bound the whole: scaled below.
  if [ "$long" = 1 ]; then
    kills=60 budget=1200 final=600
    shares=(--drop 0.05 --stall 0.03 --whole 0.02 --badrange 0.04 --short 0.02 --head-drop 0.05)
  fi
  make_source "$mib"
  local want
  want=$(sha "$work/src/file.bin")
  # 2 MiB/s per connection keeps a run long enough for the kills to land mid-download.
  start_server "$work/src/file.bin" --seed "$RANDOM" --rate 2097152 --stall-secs 8 "${shares[@]}"
  mkdir -p "$work/dl"
  budget=$(scaled "$budget") final=$(scaled "$final")
  local save="$work/dl/file.bin" landed=0 done_runs=0 runs=0 end=$((SECONDS + budget)) gap
  while [ "$landed" -lt "$kills" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "only $landed kills landed in ${budget}s"
    runs=$((runs + 1))
    gap=$(rand_between 0.2 2.5)  # the kill's moment: the scenario, not a bound
    start_driver "$save" "$work/run.log"
    wait_driver "$DRIVER_PID" "$gap"
    if [ "$RC" = running ]; then
      kill -KILL "$DRIVER_PID" 2>/dev/null || true
      RC=0
      wait "$DRIVER_PID" 2>/dev/null || RC=$?
    fi
    if [ "$RC" = 137 ]; then  # 128 + SIGKILL: the kill landed
      landed=$((landed + 1))
      echo "kill $landed after ${gap}s: $(check_index "$save" "after kill $landed")"
    elif [ "$RC" = 0 ]; then
      [ "$(sha "$save")" = "$want" ] || fail "run $runs reported success on a wrong file"
      done_runs=$((done_runs + 1))
      echo "run $runs completed a correct file before its kill; starting afresh"
      rm -f "$save" "$save.idx"
    else
      fail "run $runs ended with exit code $RC: $(tail -n 5 "$work/run.log")"
    fi
  done
  start_driver "$save" "$work/run.log"
  wait_driver "$DRIVER_PID" "$final"
  if [ "$RC" = running ]; then
    kill -KILL "$DRIVER_PID" 2>/dev/null || true
    fail "the last run did not finish in ${final}s: $(check_index "$save" "last run")"
  fi
  [ "$RC" = 0 ] || fail "the last run ended with exit code $RC: $(tail -n 5 "$work/run.log")"
  [ "$(sha "$save")" = "$want" ] || fail "the last run reported success on a wrong file"
  done_runs=$((done_runs + 1))
  local stats
  stats=$(server_get _stats)
  python3 - "$stats" $((mib * 1048576)) "$done_runs" "$landed" <<'EOF'
import json, sys
s = json.loads(sys.argv[1])["stats"]
size, files, kills = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
multiple = s["body_bytes"] / (size * files)
faults = {k: s[k] for k in ("drop", "stall", "whole", "badrange", "short", "head_drop")}
print(f"{kills} kills, {files} complete file(s), {s['gets']} GETs, {s['heads']} HEADs, "
      f"faults {faults}")
print(f"bytes sent / file size: {multiple:.2f}")
# A kill loses at most the eight buffered sections (4 MiB); a spoiled answer at most one
# section or what a refused 200 pushes into the socket buffers.
spoiled = sum(faults.values())
bound = (size * files + kills * 4 * 1048576 + spoiled * 4 * 1048576) / (size * files)
if multiple > bound:
    print(f"FAIL: more than the {bound:.2f} that kills and faults explain", file=sys.stderr)
    sys.exit(1)
EOF
}

case_diskfull() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the full-disk case mounts a tmpfs and needs root"
    SKIPPED=1
    return
  fi
  local mib=24
  make_source "$mib"
  local want
  want=$(sha "$work/src/file.bin")
  start_server "$work/src/file.bin"
  mkdir -p "$work/full"
  if ! mount -t tmpfs -o size=$((mib / 2))m soak-full "$work/full"; then
    echo "SKIP: this machine refuses to mount a tmpfs"
    SKIPPED=1
    return
  fi
  mounted="$work/full"
  local save="$work/full/file.bin"
  start_driver "$save" "$work/run.log"
  wait_driver "$DRIVER_PID" "$(scaled 120)"
  [ "$RC" != running ] || { kill -KILL "$DRIVER_PID"; fail "no end on a full disk within $(scaled 120)s"; }
  # A wrong code is reported at the end, so that the resume is still tried.
  local wrong_code=
  [ "$RC" = 9 ] || wrong_code="a full disk gave exit code $RC, not 9: $(tail -n 2 "$work/run.log")"
  local marked
  marked=$(check_index "$save" "index after the full disk")
  echo "full disk: exit $RC, $marked"
  mount -o remount,size=$((mib * 2))m "$work/full"
  start_driver "$save" "$work/run.log"
  wait_driver "$DRIVER_PID" "$(scaled 120)"
  [ "$RC" != running ] || { kill -KILL "$DRIVER_PID"; fail "no end after the space came back"; }
  [ "$RC" = 0 ] || fail "after the space came back exit code $RC: $(tail -n 5 "$work/run.log")"
  [ "$(sha "$save")" = "$want" ] || fail "the resumed file differs from the source"
  echo "space back: the resumed download completed a correct file"
  [ -z "$wrong_code" ] || fail "$wrong_code"
}

case_twocopies() {
  local mib=16
  make_source "$mib"
  local want
  want=$(sha "$work/src/file.bin")
  # 512 KiB/s per connection: the first copy runs for several seconds.
  start_server "$work/src/file.bin" --rate 524288
  mkdir -p "$work/dl"
  local save="$work/dl/file.bin" first second
  start_driver "$save" "$work/first.log"
  first=$DRIVER_PID
  # The second starts once the first has blocks on disk that a careless open would spoil.
  local marked=0
  first_marked() {
    [ -e "$save.idx" ] || return 1
    marked=$(python3 "$here/idxcheck.py" "$work/src/file.bin" "$save" | awk '/^marked/ { print $2 }')
    [ "${marked:-0}" -gt 0 ]
  }
  wait_until 30 first_marked || true
  [ "${marked:-0}" -gt 0 ] || fail "the first copy marked no block within $(scaled 30)s"
  start_driver "$save" "$work/second.log"
  second=$DRIVER_PID
  wait_driver "$second" "$(scaled 60)"
  [ "$RC" != running ] || { kill -KILL "$second"; fail "the second copy did not end within $(scaled 60)s"; }
  [ "$RC" = 10 ] || fail "the second copy gave exit code $RC, not 10: $(tail -n 5 "$work/second.log")"
  kill -0 "$first" 2>/dev/null || fail "the first copy ended before the second was refused"
  [ -e "$save.idx" ] || fail "the second copy removed the first's index"
  echo "second copy: exit 10; first copy's index: $(check_index "$save" "first copy's index")"
  wait_driver "$first" "$(scaled 120)"
  [ "$RC" != running ] || { kill -KILL "$first"; fail "the first copy did not finish within $(scaled 120)s"; }
  [ "$RC" = 0 ] || fail "the first copy ended with exit code $RC: $(tail -n 5 "$work/first.log")"
  [ "$(sha "$save")" = "$want" ] || fail "the first copy's file differs from the source"
  echo "first copy: completed a correct file"
}

SKIPPED=0
case $case_name in
kill) case_kill ;;
diskfull) case_diskfull ;;
twocopies) case_twocopies ;;
all)
  case_kill
  case_twocopies
  case_diskfull
  ;;
*) echo "soak: unknown case $case_name" >&2; exit 2 ;;
esac
if [ "$SKIPPED" = 1 ] && [ "$case_name" = diskfull ]; then exit 77; fi
echo "PASS: $case_name"
