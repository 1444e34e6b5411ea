#!/usr/bin/env bash
# Formats the project's C++ sources with .clang-format. With --check it
# changes nothing and lists the files that would change (status 1 if any).
# Files may be given; the default is every tracked .cpp and .h.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '/node_modules/')
fi
status=0
for f in "${files[@]}"; do
  if [ "$check" = 1 ]; then
    if ! clang-format --style=file "$f" | cmp -s "$f" -; then
      echo "$f"
      status=1
    fi
  else
    clang-format --style=file -i "$f"
  fi
done
exit $status
