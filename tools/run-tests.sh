#!/usr/bin/env bash
# The one command from nothing to a test run: set-up, build, Wine prefix, ctest.
#   tools/run-tests.sh [ctest arguments...]      e.g. tools/run-tests.sh -R Log
# BUILD_DIR picks the build folder (default: build/ in the tree); JOBS the parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)

BUILD_DIR=$build bash "$root/tools/build.sh"

source "$root/tools/wine-env.sh" "$build"
# Armed first: a failure while it starts leaves no Xvfb or wineserver behind.
trap wine_env_stop EXIT
trap 'exit 130' INT TERM
wine_env_start

cd "$build"
# A filter that selects no test is a mistake, not a pass.
ctest --output-on-failure --no-tests=error --timeout $((600 * ${ORVO_TEST_TIME_SCALE:-1})) -j "${JOBS:-$(nproc)}" "$@"
