#!/usr/bin/env python3
"""The launcher executable without the toolkit.

Usage: launcher_test.py LAUNCHER STUB_MODULE

- A first launch takes the lock and enters the module beside it, still holding the instance; a
  second launch hands its arguments and working directory over and exits 0 without entering it.
- A launcher without its module fails with "[shell] Could not load the host module: " and the
  loader's text, exit code 1.
- The launcher's own dependencies hold no toolkit library (that is what makes a second launch
  fast).
- --help and --version print and end, and an unknown option is refused with exit code 2, all
  without entering the module or handing anything to a running instance.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOOLKIT = re.compile(r"wx_|gtk|gdk|webkit|javascriptcore|soup|glib|gobject|gio-|cairo|pango")
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text)


def install(folder, launcher, module):
    folder.mkdir()
    shutil.copy2(launcher, folder / "tessaline")
    if module:
        shutil.copy2(module, folder / "libtessaline_host.so")
    run_dir = folder / "run"
    run_dir.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(run_dir), STUB_HOST_OUT=str(folder / "out.txt"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return folder / "tessaline", env


def hand_over(tmp, launcher, module):
    exe, env = install(tmp / "handover", launcher, module)
    out = tmp / "handover" / "out.txt"
    first = subprocess.Popen([str(exe), "first"], env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while not (out.exists() and "entered" in out.read_text()):
            if first.poll() is not None or time.monotonic() > deadline:
                check(False, "the first launch entered the module")
                return
            time.sleep(0.02)
        # Asked while an instance runs, help is answered here and nothing is handed over (the
        # stub takes one message only, so a forwarded --help would replace the link below).
        helped = subprocess.run([str(exe), "--help"], env=env, capture_output=True, text=True,
                                timeout=10)
        check(helped.returncode == 0 and helped.stdout.startswith("Usage: tessaline"),
              f"--help beside a running instance: {helped.returncode} {helped.stdout!r}")
        second = subprocess.run([str(exe), "tessaline://token/x y"], env=env, cwd=str(tmp),
                                capture_output=True, text=True, timeout=10)
        check(second.returncode == 0, f"second launch exit code {second.returncode}: "
                                      f"{second.stderr!r}")
        code = first.wait(timeout=15)
        check(code == 0, f"first launch exit code {code} (3: no message arrived): "
                         f"{first.stderr.read()!r}")
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    lines = out.read_text().splitlines()
    entered = [line for line in lines if line.startswith("entered ")]
    check(entered == [f"entered {first.pid}"], f"only the first launch enters the module: {lines}")
    expected = f"message {exe}|tessaline://token/x y {tmp}"
    check(expected in lines, f"the second launch's arguments and folder arrived: {lines}")


def missing_module(tmp, launcher):
    exe, env = install(tmp / "missing", launcher, None)
    result = subprocess.run([str(exe)], env=env, capture_output=True, text=True, timeout=10)
    check(result.returncode == 1, f"exit code {result.returncode} without the module")
    check(result.stderr.startswith("[shell] Could not load the host module: ")
          and "libtessaline_host.so" in result.stderr,
          f"message without the module: {result.stderr!r}")


# args, exit code, what standard output holds (in order), what standard error holds (in order)
OPTION_CASES = [
    (["--version"], 0, ["tessaline {version}\n"], []),
    (["--help"], 0, ["Usage: tessaline [LINK]\n", "--help", "--version", "Quit",
                     "Data folder: {data}/com.tessaline.desktop\n"], []),
    (["-h"], 0, ["Usage: tessaline [LINK]\n"], []),
    # Help wins over version; a refused option over both, and the first one is named.
    (["--version", "--help"], 0, ["Usage: tessaline [LINK]\n"], []),
    (["--help", "--frobnicate", "-x"], 2, [],
     ["tessaline: unrecognised option '--frobnicate'\n",
      "Try 'tessaline --help' for more information.\n"]),
    (["tessaline://token/abc", "-v"], 2, [], ["unrecognised option '-v'"]),
    (["--version=2"], 2, [], ["unrecognised option '--version=2'"]),
    # After "--" nothing is an option: it starts (here: enters the module).
    (["--", "--help"], None, [], []),
]


def options(tmp, launcher, module, version):
    exe, env = install(tmp / "options", launcher, module)
    env["XDG_DATA_HOME"] = str(tmp / "data")
    out = tmp / "options" / "out.txt"
    for args, code, want_out, want_err in OPTION_CASES:
        out.unlink(missing_ok=True)
        if code is None:
            # A start: the stub enters and waits for a message that never comes.
            started = subprocess.Popen([str(exe)] + args, env=env, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not (out.exists() and "entered" in out.read_text()) and time.monotonic() < deadline:
                time.sleep(0.02)
            started.kill()
            started.wait()
            check(out.exists() and "entered" in out.read_text(), f"{args}: the module was entered")
            continue
        result = subprocess.run([str(exe)] + args, env=env, capture_output=True, text=True,
                                timeout=10)
        check(result.returncode == code, f"{args}: exit code {result.returncode}, want {code}")
        for stream, wanted in ((result.stdout, want_out), (result.stderr, want_err)):
            at = 0
            for piece in wanted:
                piece = piece.format(version=version, data=tmp / "data")
                found = stream.find(piece, at)
                check(found >= 0, f"{args}: {piece!r} in {stream!r}")
                at = max(at, found)
        if not want_out:
            check(result.stdout == "", f"{args}: nothing on standard output: {result.stdout!r}")
        check(not out.exists(), f"{args}: the module was not entered")
        check(not (tmp / "data" / "com.tessaline.desktop").exists(),
              f"{args}: no data folder was made")


def no_toolkit(launcher):
    dynamic = subprocess.run(["readelf", "-d", launcher], capture_output=True, text=True,
                             check=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
    check(bool(needed), "readelf lists the launcher's libraries")
    check(not [n for n in needed if TOOLKIT.search(n)], f"the launcher needs {needed}")


def main():
    launcher, module = sys.argv[1], sys.argv[2]
    version = json.loads((Path(__file__).resolve().parents[2] / "config" / "app.json").read_text())["version"]
    with tempfile.TemporaryDirectory() as folder:
        tmp = Path(folder).resolve()
        hand_over(tmp, launcher, module)
        missing_module(tmp, launcher)
        options(tmp, launcher, module, version)
    no_toolkit(launcher)
    print("FAILED" if failures else "passed", f"({len(failures)} failures)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
