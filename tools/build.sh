#!/usr/bin/env bash
# Set-up, configure and build: what every command of the project does before it runs
# anything.   tools/build.sh [TARGET...]   (no target: everything)
# One build at a time per build folder: a second command started meanwhile (the tests and
# the quick start at once) waits for the first, then finds its targets built.
# BUILD_DIR picks the build folder (default: build/ in the tree); JOBS the parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

bash "$root/tools/setup-deps.sh"

mkdir -p "$build"
exec 8>"$build/.build-lock"
if ! flock -n 8; then
  echo "build: another build of $build is running; waiting for it"
  flock 8
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"
