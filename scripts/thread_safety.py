#!/usr/bin/env python3
"""Checks the lock annotations with clang's thread-safety analysis.

usage: thread_safety.py <build dir> [jobs]

Runs clang -fsyntax-only -Wthread-safety -Werror over every source of the
build's compile_commands.json that sees common/base/thread_annotations.h
(directly or through the project's headers), with the flags the build
compiles it with. Sources that never see the annotations have nothing to
check, so they are skipped to keep the pass short.
"""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

ANNOTATIONS = "common/base/thread_annotations.h"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def find_clang():
    for name in ("clang++-16", "clang++-15", "clang++-14", "clang++"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("thread_safety.py: no clang++ found (scripts/setup.sh installs clang-16)")


def includes(root, path, cache):
    if path not in cache:
        cache[path] = []
        try:
            with open(os.path.join(root, path), errors="replace") as f:
                found = INCLUDE.findall(f.read())
            # Project headers by their path from the root; unity files name
            # sources by absolute path.
            cache[path] = [os.path.relpath(m, root) if os.path.isabs(m) else m for m in found
                           if os.path.exists(os.path.join(root, m))]
        except OSError:
            pass
    return cache[path]


def sees_annotations(root, path, cache):
    # Every header reachable from path, each read once per run.
    seen, todo = {path}, [path]
    while todo:
        here = todo.pop()
        if here == ANNOTATIONS:
            return True
        for inc in includes(root, here, cache):
            if inc not in seen:
                seen.add(inc)
                todo.append(inc)
    return False


def clang_command(clang, entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-c") or a.startswith("-fsanitize") or a == "-fno-sanitize-recover=undefined":
            continue
        if a.startswith("-std=c++23"):
            a = "-std=c++2b"
        out.append(a)
    # Flags only g++ knows (-Wno-restrict and the like) are no finding.
    # libstdc++ 12 offers std::expected only when the compiler announces
    # C++20 concepts in full, which clang 14 to 16 do not yet.
    out += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror", "-Wno-unknown-warning-option",
            "-U__cpp_concepts", "-D__cpp_concepts=202002L"]
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    clang = find_clang()
    cache = {}
    todo = []
    for e in entries:
        src = os.path.relpath(os.path.join(e["directory"], e["file"]), root)
        # Unity builds compile generated .cxx files that include the sources.
        if src.startswith("..") or not src.endswith((".cpp", ".cxx")):
            continue
        if sees_annotations(root, src, cache):
            todo.append((src, e))

    def run(item):
        src, e = item
        p = subprocess.run(clang_command(clang, e), cwd=e["directory"], capture_output=True, text=True)
        return src, p.returncode, p.stdout + p.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for src, rc, text in pool.map(run, todo):
            if rc != 0:
                failed += 1
                sys.stderr.write(text)
    print(f"thread-safety analysis: {len(todo)} sources checked with {os.path.basename(clang)}, "
          f"{failed} with findings", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
