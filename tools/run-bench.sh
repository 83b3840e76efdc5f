#!/usr/bin/env bash
# Builds and runs one benchmark under Wine:  tools/run-bench.sh NAME [args...]
# NAME is a folder of bench/. A bench/NAME/run.sh, when present, drives the run itself
# (it may start servers); otherwise bench_NAME.exe runs with the given arguments.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
name=${1:?usage: tools/run-bench.sh NAME [args...]}
shift

BUILD_DIR=$build bash "$root/tools/build.sh" "bench_$name"

source "$root/tools/wine-env.sh" "$build"
wine_env_start
trap wine_env_stop EXIT

export BUILD_DIR="$build" BENCH_EXE="$build/bench/$name/bench_$name.exe"
if [ -f "$root/bench/$name/run.sh" ]; then
  bash "$root/bench/$name/run.sh" "$@"
else
  wine "$BENCH_EXE" "$@"
fi
