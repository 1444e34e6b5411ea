#!/usr/bin/env bash
# Idle footprint of the engine beside nginx started the same way: resident
# memory once started and the time from exec to the first answer on
# /api/v1/healthy. While the engine serves no HTTP yet, the time is taken to
# its start-up line "Starting HTTP server" instead (the output says which).
#   bash bench/idle_memory/run.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build/release}
BUILD_DIR=$build_dir "$root/scripts/build.sh" >/dev/null
exec python3 "$root/bench/idle_memory/measure.py" "$build_dir/bin/server" "${1:-5}"
