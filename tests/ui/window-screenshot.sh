#!/usr/bin/env bash
# window-screenshot.sh PROGRAM STAMP_TOOL SOURCE_ROOT SCREENSHOT POST_KEY
# The real window during a real download, on the test display: found by its title and its
# process, 391 x 170, a screenshot kept for a look at the layout; then Esc takes the Cancel
# path: the process ends, and the partial download and its index stay for the next run.
set -euo pipefail
program=$1 stamp=$2 root=$3 shot=$4 post_key=$5
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  nginx_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/tools/nginx-env.sh"
source "$root/tests/support/test-time.sh"
fail() { echo "FAILED   $*"; exit 1; }

mkdir -p "$work/srv/www" "$work/run"
chmod 755 "$work" "$work/srv/www"
head -c $((128 * 1024 * 1024)) /dev/urandom > "$work/srv/www/OrvoTestInstall.exe"
chmod 644 "$work/srv/www/OrvoTestInstall.exe"
# Slow enough (at least 100 s for the whole file) that the window is still downloading when
# it is looked at and closed, even on a machine so busy that the Esc comes late.
nginx_start "$work/srv" "limit_rate 256k;"
python3 "$stamp" --link "http://127.0.0.1:$NGINX_PORT/OrvoTestInstall.exe" \
  --trans-id=0123456789abcdef0123456789abcd --offer-id=78 --vendor-id=1056 --region=en \
  --game-abbr=zyn -o "$work/run/OrvoSetup.exe" "$program" >/dev/null

wine "$work/run/OrvoSetup.exe" </dev/null >/dev/null 2>&1 &
pid=$!
data="$work/run/OrvoTestInstall.exe"
win= geometry=
# The title is set before the window is sized and shown: wait for the shown window.
window_and_index() {
  for w in $(xdotool search --pid "$pid" --name '^ZYN$' 2>/dev/null || true); do
    geometry=$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: *//p')
    [ "$geometry" = "391x170" ] && { win=$w; break; }
  done
  [ -n "$win" ] && [ -e "$data.idx" ] && return 0
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its window showed"
  return 1
}
wait_until 60 window_and_index || true
[ -n "$win" ] || fail "no 391x170 window titled ZYN within $(scaled 60) s (last seen: '$geometry')"
[ -e "$data.idx" ] || fail "no index beside the data file within $(scaled 60) s"
echo "ok       window $win, $geometry"
# The bar moves once sections are back: wait for two finished ranged GETs in nginx's log.
two_sections() { [ "$(grep -c '" 206 ' "$work/srv/logs/access.log" 2>/dev/null || true)" -ge 2 ]; }
wait_until 60 two_sections || true
# Time for the bar to be drawn: the picture is for a look, nothing is asserted on it.
sleep 0.5
mkdir -p "$(dirname "$shot")"
# Wine may replace the X window behind the same Windows window: look it up again per try.
shot_ok=
for _ in 1 2 3 4 5; do
  for w in $(xdotool search --pid "$pid" --name '^ZYN$' 2>/dev/null || true); do
    [ "$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: *//p')" = 391x170 ] || continue
    # Other tests' windows sit at the same centred spot: on top first, and time to repaint.
    xdotool windowraise "$w" 2>/dev/null || true
    sleep 0.3  # a raised window repaints; nothing outside shows when it has
    timeout "$(scaled 30)" import -window "$w" "$shot" 2>/dev/null && { shot_ok=1; break; }
  done
  [ -n "$shot_ok" ] && break
  sleep 0.5  # pacing between tries
done
[ -n "$shot_ok" ] || fail "no screenshot"
echo "ok       screenshot $shot"

# Through the window's queue: another test's window may have the keyboard focus.
wine "$post_key" "$(winepath -w "$work/run/OrvoSetup.exe")" esc 2>/dev/null || fail "Esc not delivered"
program_ended() { ! kill -0 "$pid" 2>/dev/null; }
wait_until 60 program_ended || fail "Esc did not close the window within $(scaled 60) s"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || fail "exit code $rc"
[ -e "$data" ] && [ -e "$data.idx" ] || fail "Esc during the download removed the data file or its index"
echo "ok       Esc closed; data file and index kept"
