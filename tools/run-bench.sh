#!/usr/bin/env bash
# Builds and runs one benchmark under Wine:  tools/run-bench.sh NAME [args...]
# NAME is a folder of bench/. A bench/NAME/run.sh, when present, drives the run itself
# (it may start servers); otherwise bench_NAME.exe runs with the given arguments.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
name=${1:?usage: tools/run-bench.sh NAME [args...]}
shift
mkdir -p "$build"
build=$(cd "$build" && pwd)

BUILD_DIR=$build bash "$root/tools/build.sh" "bench_$name"

# A prefix of its own: ending it must not end a test run on the tests' prefix.
source "$root/tools/wine-env.sh" "$build" bench-wineprefix
trap wine_env_stop EXIT
trap 'exit 130' INT TERM
wine_env_start

export BUILD_DIR="$build" BENCH_EXE="$build/bench/$name/bench_$name.exe"
if [ -f "$root/bench/$name/run.sh" ]; then
  bash "$root/bench/$name/run.sh" "$@"
else
  wine "$BENCH_EXE" "$@"
fi
