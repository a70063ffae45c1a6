"""Helpers shared by the benchmark scripts: private home folders, process clean-up, statistics.

Every program a benchmark starts gets a fresh HOME and fresh XDG folders of its own (so no
cache, lock or data directory carries over from one run to the next) and the X display of the
surrounding xvfb-run.
"""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DASHBOARD_PORT = 9222


def identifier():
    return json.loads((ROOT / "config" / "app.json").read_text())["identifier"]


class Home:
    """A throw-away HOME with its XDG folders, and the environment that points at them."""

    def __init__(self, prefix):
        self.root = Path(tempfile.mkdtemp(prefix=prefix))
        self.home = self.root / "home"
        self.data_home = self.root / "data"
        self.runtime = self.root / "run"
        self.data_dir = self.data_home / identifier()
        stubs = self.root / "stubs"
        for folder in (self.home, self.data_home, stubs):
            folder.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        # Nothing a benchmark does may open a real browser.
        opener = stubs / "xdg-open"
        opener.write_text("#!/bin/sh\nexit 0\n")
        opener.chmod(0o755)
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "PATH": str(stubs) + os.pathsep + os.environ.get("PATH", ""),
            "NO_AT_BRIDGE": "1",
            "LC_ALL": "C.UTF-8",
        })

    def processes(self):
        """Live processes whose environment names this home (whatever the programs started)."""
        needle = ("HOME=" + str(self.home)).encode()
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            try:
                environ = (entry / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if needle in environ:
                found.append(int(entry.name))
        return found

    def close(self, *processes):
        """Ends the given processes (TERM, then KILL), then everything left that runs with this
        home, and removes the folder."""
        for process in processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        deadline = time.monotonic() + 5
        while True:
            left = self.processes()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL if time.monotonic() > deadline else signal.SIGTERM)
                except OSError:
                    pass
            time.sleep(0.1)
        shutil.rmtree(self.root, ignore_errors=True)


def port_answers(port=DASHBOARD_PORT):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(condition, timeout, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def summary(values):
    """Median, quartiles and extremes of a list of numbers (milliseconds)."""
    ordered = sorted(values)
    if len(ordered) >= 2:
        q1, _, q3 = statistics.quantiles(ordered, n=4, method="inclusive")
    else:
        q1 = q3 = ordered[0]
    return {"n": len(ordered), "median": statistics.median(ordered), "q1": q1, "q3": q3,
            "min": ordered[0], "max": ordered[-1]}


def describe(stats, unit="ms", digits=1):
    f = "%%.%df" % digits
    return ("median " + f + " %s (quartiles " + f + "-" + f + ", range " + f + "-" + f
            + ", n=%d)") % (stats["median"], unit, stats["q1"], stats["q3"], stats["min"],
                            stats["max"], stats["n"])


def machine_load():
    one, five, _ = os.getloadavg()
    return "load average %.2f (1 min) %.2f (5 min) on %d cores" % (one, five, os.cpu_count())


class Goals:
    """The goals one run of a benchmark is held to. Each check prints its figure against its goal,
    "met" or "MISSED"; `finish()` ends the script with MISSED_EXIT when any goal was missed, so a
    regression shows in the exit code as well as in the text (1 stays for a benchmark that could
    not run at all)."""

    MISSED_EXIT = 3

    def __init__(self):
        self.missed = []

    def at_most(self, what, value, goal, unit="ms", digits=1):
        met = value <= goal
        if not met:
            self.missed.append(what)
        f = "%%.%df" % digits
        print(("  goal: %s " + f + " %s, at most " + f + " %s: %s")
              % (what, value, unit, goal, unit, "met" if met else "MISSED"))
        return met

    def finish(self):
        if self.missed:
            print("  goals missed: " + "; ".join(self.missed))
            sys.exit(self.MISSED_EXIT)


def instrumented_host(build, folder, wrapper):
    """A copy of the host in `folder` whose resources run `wrapper` (the text of a Python
    script) as the dashboard server; the real server script sits beside it as
    _combined_dashboard_real.py for the wrapper to run."""
    folder.mkdir()
    try:
        os.link(build / "tessaline", folder / "tessaline")
    except OSError:
        shutil.copy2(build / "tessaline", folder / "tessaline")
    (folder / "libtessaline_host.so").symlink_to(build / "libtessaline_host.so")
    (folder / "uv").symlink_to(build / "uv")
    resources = folder / "resources"
    resources.mkdir()
    for entry in (build / "resources").iterdir():
        if entry.name != "src":
            (resources / entry.name).symlink_to(entry)
    src = resources / "src"
    src.mkdir()
    for entry in (build / "resources" / "src").iterdir():
        if entry.name != "combined_dashboard.py":
            (src / entry.name).symlink_to(entry)
    shutil.copy(build / "resources" / "src" / "combined_dashboard.py",
                src / "_combined_dashboard_real.py")
    (src / "combined_dashboard.py").write_text(wrapper)
    return folder / "tessaline"
