#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/release) with the given
# CMake options, e.g. scripts/build.sh -DQUILLON_SANITIZE=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build/release}
build_type=${BUILD_TYPE:-Release}
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
