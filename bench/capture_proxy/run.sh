#!/usr/bin/env bash
# Installs the peers (tinyproxy, mitmproxy, wrk, nginx), builds in Release
# and runs the capture proxy benchmark. Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
need=()
command -v tinyproxy >/dev/null || need+=(tinyproxy-bin)
command -v mitmdump >/dev/null || need+=(mitmproxy)
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi
BUILD_DIR=${BUILD_DIR:-$root/build/release} JOBS=${JOBS:-4} bash "$root/scripts/build.sh" -DQUILLON_BENCH=ON
"${BUILD_DIR:-$root/build/release}/bin/bench_capture_proxy" "$@"
