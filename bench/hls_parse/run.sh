#!/usr/bin/env bash
# Installs the peer (npm's m3u8-parser, pinned by package-lock.json), builds
# the benchmark in the release build and runs it.
#   bash bench/hls_parse/run.sh [--rounds N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build/release}
(cd "$root/bench/hls_parse" && npm ci --no-audit --no-fund --silent)
BUILD_DIR=$build_dir JOBS=${JOBS:-4} "$root/scripts/build.sh" -DQUILLON_BENCH=ON >/dev/null
exec "$build_dir/bin/bench_hls_parse" "$@"
