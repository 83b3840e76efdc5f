#!/usr/bin/env bash
# The one command from nothing to a test run: set-up, build, Wine prefix, ctest.
#   tools/run-tests.sh [ctest arguments...]      e.g. tools/run-tests.sh -R Log
# BUILD_DIR picks the build folder (default: build/ in the tree); JOBS the parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
source "$root/tools/one-run.sh"
one_run run-tests "$build" "$0" "$@"

bash "$root/tools/setup-deps.sh"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

source "$root/tools/wine-env.sh" "$build"
wine_env_start
trap wine_env_stop EXIT

cd "$build"
ctest --output-on-failure --timeout 600 -j "${JOBS:-$(nproc)}" "$@"
