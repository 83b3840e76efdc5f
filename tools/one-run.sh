# Sourced by the commands that build and run in a build folder (tests, quick start,
# benchmarks): one of them at a time per folder. Two started together would configure and
# build the folder under each other, and the first to end would stop the Wine server that
# the other still uses.
#   source tools/one-run.sh; one_run NAME BUILD_DIR "$0" "$@"
# This shell holds the lock and runs the script again as a child without the lock's
# descriptor, so that no server started by the run keeps it; the child finds ORVO_RUN_LOCK
# set and goes straight on.

one_run() {
  local name=$1 build=$2 rc=0
  shift 2
  [ -z "${ORVO_RUN_LOCK:-}" ] || return 0
  mkdir -p "$build"
  export ORVO_RUN_LOCK="$build/.run.lock"
  exec 8>>"$ORVO_RUN_LOCK"
  if ! flock -n 8; then
    echo "$name: another run in $build is going on; waiting for it to end"
    flock 8
  fi
  bash "$@" 8<&- || rc=$?
  exit "$rc"
}
