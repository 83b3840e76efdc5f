#!/usr/bin/env bash
# Builds and runs one benchmark under Wine:  tools/run-bench.sh NAME [args...]
# NAME is a folder of bench/. A bench/NAME/run.sh, when present, drives the run itself
# (it may start servers); otherwise bench_NAME.exe runs with the given arguments.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
name=${1:?usage: tools/run-bench.sh NAME [args...]}
shift
source "$root/tools/one-run.sh"
one_run run-bench "$build" "$0" "$name" "$@"

bash "$root/tools/setup-deps.sh"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target "bench_$name"

source "$root/tools/wine-env.sh" "$build"
wine_env_start
trap wine_env_stop EXIT

export BUILD_DIR="$build" BENCH_EXE="$build/bench/$name/bench_$name.exe"
if [ -f "$root/bench/$name/run.sh" ]; then
  bash "$root/bench/$name/run.sh" "$@"
else
  wine "$BENCH_EXE" "$@"
fi
