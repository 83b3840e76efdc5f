# Sourced by the test runners: a 32-bit Wine prefix of the project's own under the build
# folder, one persistent wineserver, and a virtual X display for the window tests.
#   source tools/wine-env.sh BUILD_DIR; wine_env_start; ...; wine_env_stop

_wine_build=${1:?build folder}
export WINEPREFIX="$_wine_build/wineprefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's WinHTTP honours these; the tests talk only to 127.0.0.1.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

_wine_xvfb_pid=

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
  # A new prefix's registry lives only in the wineserver until it ends; tests that copy the
  # prefix need it on disk.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    # Its services again, away from ctest's pipes.
    wineboot </dev/null >/dev/null 2>&1 || true
  fi
}

wine_env_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  if [ -n "$_wine_xvfb_pid" ]; then
    kill "$_wine_xvfb_pid" 2>/dev/null || true
    wait "$_wine_xvfb_pid" 2>/dev/null || true
  fi
}
