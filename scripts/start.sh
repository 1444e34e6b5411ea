#!/usr/bin/env bash
# Builds (Release) and starts the engine for real use on port 59673, with all
# its state under one data folder (QUILLON_HOME, default ~/.local/share/quillon).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_DIR=${BUILD_DIR:-$root/build/release} "$root/scripts/build.sh" -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF
build_dir=${BUILD_DIR:-$root/build/release}

home=${QUILLON_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/quillon}
mkdir -p "$home"/{logs,plugins,downloads,data}
args=(
  -config-path "$home/config.json"
  -db-path "$home/data"
  -plugins-path "$home/plugins"
  -logs-path "$home/logs"
  -default-download-path "$home/downloads"
  -ffmpeg-path "$(command -v ffmpeg)"
  -ffprobe-path "$(command -v ffprobe)"
  -port "${QUILLON_PORT:-59673}"
)
# Without QUILLON_MODE the mode stored in config.json stays in force.
if [ -n "${QUILLON_MODE:-}" ]; then
  args+=(-mode "$QUILLON_MODE")
fi
if [ -d "$build_dir/default-plugins" ]; then
  args+=(-default-plugin-repo "$build_dir/default-plugins")
fi
echo "Quillon data folder: $home"
exec "$build_dir/bin/server" "${args[@]}"
