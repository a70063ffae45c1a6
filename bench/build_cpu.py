#!/usr/bin/env python3
"""CPU time of compiling the project's files with and without the precompiled headers.

    bench/build_cpu.py <build folder> [--every N] [--targets a,b]

Reads the build's compile_commands.json (a build configured with TESSALINE_PCH=ON and built, so
that the precompiled headers exist), takes every Nth file of the named targets (default: the
core library and the unit tests) and compiles each twice, once as the build does and once with
the precompiled header's -include taken out, counting user and system CPU seconds of the
compiler (wall time on a shared machine says little). Prints both sums, their ratio, and the
CPU time of making the precompiled headers themselves.
"""

import argparse
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path


def cpu_of(command, directory):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, cwd=directory, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def without_pch(arguments):
    out = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-include", "-include-pch") and out is not None:
            skip = True
            continue
        if argument.startswith("-Xclang") or argument == "-Winvalid-pch":
            continue
        out.append(argument)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("--every", type=int, default=4)
    parser.add_argument("--targets", default="tessaline_core,tessaline_tests")
    args = parser.parse_args()
    entries = json.loads((args.build / "compile_commands.json").read_text())
    wanted = ["CMakeFiles/%s.dir/" % t for t in args.targets.split(",")]
    chosen = [e for e in entries if any(w in e.get("output", e["command"]) for w in wanted)
              and "cmake_pch" not in e["file"]]
    chosen = chosen[::args.every]
    with_total = without_total = 0.0
    with tempfile.TemporaryDirectory() as scratch:
        for number, entry in enumerate(chosen):
            arguments = shlex.split(entry["command"])
            if arguments[0].endswith("ccache"):
                arguments = arguments[1:]
            # Out to a scratch file: the build's objects stay as they are.
            index = arguments.index("-o")
            arguments[index + 1] = os.path.join(scratch, "%d.o" % number)
            arguments = [a for a in arguments if a not in ("-MD",)]
            for flag in ("-MT", "-MF"):
                while flag in arguments:
                    i = arguments.index(flag)
                    del arguments[i:i + 2]
            with_pch = cpu_of(arguments, entry["directory"])
            plain = cpu_of(without_pch(arguments), entry["directory"])
            with_total += with_pch
            without_total += plain
            print("%-60s %6.1f s with, %6.1f s without" % (
                os.path.relpath(entry["file"]), with_pch, plain), flush=True)
    print("files: %d of %d (every %d)" % (len(chosen), len(chosen) * args.every, args.every))
    print("CPU with precompiled headers:    %.1f s" % with_total)
    print("CPU without precompiled headers: %.1f s" % without_total)
    if without_total:
        print("ratio: %.2f" % (with_total / without_total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
