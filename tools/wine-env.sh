# Sourced by the test runners: a 32-bit Wine prefix of the project's own under the build
# folder, one persistent wineserver, and a virtual X display for the window tests.
#   source tools/wine-env.sh BUILD_DIR [PREFIX]; wine_env_start; ...; wine_env_stop
# PREFIX names the prefix's folder under BUILD_DIR (default: wineprefix, the tests' own).

mkdir -p "${1:?build folder}"
_wine_build=$(cd "$1" && pwd)
export WINEPREFIX="$_wine_build/${2:-wineprefix}"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's WinHTTP honours these; the tests talk only to 127.0.0.1.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

_wine_xvfb_pid=
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/test-time.sh"

wine_env_start() {
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    # Xvfb takes a free display itself and names it once it is ready: two runners started
    # at once never share one.
    local named n=
    named=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$named" </dev/null >/dev/null 2>&1 &
    _wine_xvfb_pid=$!
    for _ in $(seq 100); do
      n=$(head -n 1 "$named")
      [ -n "$n" ] && break
      sleep 0.1
    done
    rm -f "$named"
    if [ -n "$n" ]; then
      export DISPLAY=":$n"
    else
      echo "wine-env: Xvfb named no display within 10 s; the window tests will fail" >&2
    fi
  fi
  mkdir -p "$WINEPREFIX"
  # Wine's services must not inherit ctest's output pipes, or ctest waits for them for ever.
  # One already running for this prefix (a run by hand) serves as well.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wineboot -i </dev/null >/dev/null 2>&1 || true
  # A crash fails its test at once, its backtrace in the log, instead of waiting in a dialog.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    </dev/null >/dev/null 2>&1 || true
  # A new prefix's registry lives only in the wineserver until it ends; tests that copy the
  # prefix need it on disk.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    # Its services again, away from ctest's pipes.
    wineboot </dev/null >/dev/null 2>&1 || true
  fi
  _wine_keep_desktop
}

# Wine's desktop process, started on demand by the first test that makes a window, would
# hold that test's output pipe for as long as any other Wine process uses the desktop.
# desktop_keeper (built with the tests) starts it here and keeps it in use to the end.
_wine_keep_desktop() {
  local keeper=$_wine_build/tests/support/desktop_keeper.exe said
  [ -f "$keeper" ] || return 0
  said=$(mktemp)
  wine "$keeper" </dev/null >"$said" 2>/dev/null &
  wait_until 30 grep -q ready "$said" ||
    echo "wine-env: desktop_keeper was not ready within $(scaled 30) s; a test's entry may outlast it" >&2
  rm -f "$said"
}

wine_env_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  if [ -n "$_wine_xvfb_pid" ]; then
    kill "$_wine_xvfb_pid" 2>/dev/null || true
    wait "$_wine_xvfb_pid" 2>/dev/null || true
  fi
}
