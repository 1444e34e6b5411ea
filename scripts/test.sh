#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks the lock annotations with clang, and runs
# every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The MCP end-to-end test drives the engine with the official MCP SDK client.
(cd "$root/tests/e2e/mcp" && npm ci --no-audit --no-fund --loglevel=error)
build_dir=${BUILD_DIR:-$root/build/test}
BUILD_DIR=$build_dir BUILD_TYPE=RelWithDebInfo "$root/scripts/build.sh" -DQUILLON_SANITIZE=ON -DQUILLON_BENCH=OFF -DQUILLON_WERROR=ON
# clang checks every lock annotation before the tests run.
python3 "$root/scripts/thread_safety.py" "$build_dir" "${JOBS:-$(nproc)}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build_dir"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
