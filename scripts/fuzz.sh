#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ and runs each for a given time.
#
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]
#
# Needs Debian's clang 16 with its runtime libraries (not part of the normal
# build or test run, so scripts/setup.sh does not install them):
#   apt-get install -y clang-16 libclang-rt-16-dev
#
# Targets run niced, at most FUZZ_JOBS (default 4, never above 6) at once.
# Each works on a copy of its kept inputs in build/fuzz/work/<name>; new
# crashing inputs land in build/fuzz/findings/<name>/. A finding, once
# fixed, is kept as a regression case by copying it into fuzz/corpus/<name>/
# (the normal test suite replays that folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
jobs=${FUZZ_JOBS:-4}
if [ "$jobs" -gt 6 ]; then jobs=6; fi
build_dir=${BUILD_DIR:-$root/build/fuzz}
cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: $cxx not found; apt-get install -y clang-16 libclang-rt-16-dev" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
  -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target fuzz_all -j "${JOBS:-4}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

run_one() {
  local name=$1
  local work=$build_dir/work/$name findings=$build_dir/findings/$name
  mkdir -p "$work" "$findings"
  cp -n "$root/fuzz/corpus/$name"/* "$work/" 2>/dev/null || true
  local log=$build_dir/$name.log
  if nice -n 19 "$build_dir/bin/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=25 -artifact_prefix="$findings/" -print_final_stats=1 "$work" >"$log" 2>&1; then
    echo "$name: clean ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" || echo 'no stats'))"
  else
    echo "$name: FINDING, see $log and $findings/"
    return 1
  fi
}

status=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
