#!/usr/bin/env bash
# The program's main job on a built-in sample, from nothing: builds what is missing, makes
# and signs a sample installer (a small program that records its command line), serves it
# from a private nginx on 127.0.0.1, stamps a copy of OrvoSetup.exe with that link and
# sample tracking fields, runs it under Wine and prints what the installer received.
#   tools/quickstart.sh
# It runs on $DISPLAY when there is one, else on a virtual display, and then keeps a
# screenshot of the window. BUILD_DIR picks the build folder (default: build/).
# QUICKSTART_IN_TEST=1 (the test of this script) skips set-up and build and uses the Wine
# prefix and display that the test runner has already started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
work=${QUICKSTART_WORK:-$build/quickstart}
installer=OrvoInstall_ZYN_sample.exe
sample_fields=(--trans-id 5f0c2a9e1b7d4c3a8e6f9b2d1c0a7e --offer-id 78 --vendor-id 1056
  --region en --game-abbr zyn)

say() { printf 'quickstart: %s\n' "$*"; }

in_test=${QUICKSTART_IN_TEST:-}
if [ -z "$in_test" ]; then
  BUILD_DIR=$build bash "$root/tools/build.sh" OrvoSetup recording_installer
fi
program=$build/app/OrvoSetup.exe
[ -f "$program" ] || { echo "quickstart: $program was not built" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/app" "$build/artifacts"
# nginx's workers do not run as root: what they serve lives where any user can reach it.
source "$root/tools/nginx-env.sh"
serve=$(mktemp -d /tmp/orvo-quickstart-nginx.XXXXXX)
trap 'nginx_stop; rm -rf "$serve"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$serve/www/clients"
chmod 755 "$serve" "$serve/www" "$serve/www/clients"
say "making and signing the sample installer (throwaway self-signed certificate)"
bash "$root/tests/app/e2e/make-installers.sh" \
  "$build/tests/app/e2e/recording_installer.exe" "$work/installers"
cp "$work/installers/signed.exe" "$serve/www/clients/$installer"
chmod 644 "$serve/www/clients/$installer"

# Paced a little, so that the window shows its progress for a moment.
nginx_start "$serve" "limit_rate 384k;"
link="http://127.0.0.1:$NGINX_PORT/clients/$installer"
say "serving $link"

say "stamping $work/app/OrvoSetup.exe"
python3 "$root/tools/stamp-config.py" --input "$program" --output "$work/app/OrvoSetup.exe" \
  --link "$link" "${sample_fields[@]}"

own_display=${DISPLAY:-}
if [ -z "$in_test" ]; then
  # A Wine of its own: the tests may run beside it on the shared one, which its end would stop.
  source "$root/tools/wine-env.sh" "$build" quickstart-wineprefix
  trap 'nginx_stop; rm -rf "$serve"; wine_env_stop' EXIT
  wine_env_start
fi

say "running OrvoSetup.exe on display $DISPLAY"
(cd "$work/app" && exec wine ./OrvoSetup.exe </dev/null >"$work/wine.log" 2>&1) &
wine_pid=$!
if [ -z "$own_display" ]; then
  shot=$build/artifacts/quickstart-window.png
  for _ in $(seq 100); do
    window=$(xdotool search --name '^ZYN$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    kill -0 "$wine_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "${window:-}" ]; then
    sleep 1
    import -window "$window" "$shot" 2>/dev/null && say "screenshot of the window: $shot"
  fi
fi

# The program ends on its own once it has started the installer. Bounds catch a hang, not a
# slow machine: ORVO_TEST_TIME_SCALE (as in the tests) stretches them.
source "$root/tests/support/test-time.sh"
program_ended() { ! kill -0 "$wine_pid" 2>/dev/null; }
if ! wait_until 120 program_ended; then
  echo "quickstart: OrvoSetup.exe is still running after $(scaled 120) s; see $work" >&2
  kill "$wine_pid" 2>/dev/null || true
  exit 1
fi
rc=0
wait "$wine_pid" || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "quickstart: OrvoSetup.exe ended with exit code $rc; its Wine log: $work/wine.log" >&2
  exit 1
fi
record=$work/app/$installer.record
if ! wait_until 30 test -f "$record"; then
  echo "quickstart: the installer was not started; files are in $work/app" >&2
  exit 1
fi

python3 - "$record" <<'PY'
import re, sys
record = {}
for line in open(sys.argv[1], encoding="utf-8"):
    key, _, value = line.rstrip("\n").partition("=")
    record[key] = re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), value)
print("quickstart: the installer ran as " + record["exe"])
print("quickstart: its command line: " + record["cmdline"])
for i in range(1, int(record["argc"])):
    print("quickstart:   argument %d: %s" % (i, record["arg%d" % i]))
PY
say "left in $work/app: $(cd "$work/app" && ls -m)"
