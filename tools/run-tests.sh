#!/usr/bin/env bash
# The one command from nothing to a test run: set-up, build, Wine prefix, ctest.
#   tools/run-tests.sh [ctest arguments...]      e.g. tools/run-tests.sh -R Log
# BUILD_DIR picks the build folder (default: build/ in the tree); JOBS the parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

BUILD_DIR=$build bash "$root/tools/build.sh"

source "$root/tools/wine-env.sh" "$build"
wine_env_start
trap wine_env_stop EXIT

cd "$build"
ctest --output-on-failure --timeout $((600 * ${ORVO_TEST_TIME_SCALE:-1})) -j "${JOBS:-$(nproc)}" "$@"
