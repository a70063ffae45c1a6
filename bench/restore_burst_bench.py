#!/usr/bin/env python3
"""The window restore and a burst of deep links, with the real host and the stand-in dashboard.

restore N   A finished install whose `last_route` holds N routes; the host starts and reopens
            them one every 200 ms. Measured: the time from the first to the last of the N page
            requests (polled from the dashboard's request log every 2 ms), against N x 200 ms
            (goal for 20 windows: at most 1.1 x), and how often `last_route` was replaced from
            the start until 2 s after the last request (inotify on the data folder).
burst N     One host settled on a finished install; N second launches
            `tessaline tessaline://token/<code>` one after another, as fast as they end. Measured:
            from the last launcher's end to its code in .env (goal: at most 2 s), the
            dashboard servers started meanwhile (server processes seen by polling /proc every
            5 ms, so one that lived less than that could be missed), and the servers left once
            everything settled (must be 1). Bursts of 100 and 400 links (--quick) and 1000.
            A link that would replace the stored code waits for a "Replace", which a helper
            gives to every question, so the figures include those answers.

Usage: bench/restore_burst_bench.py BUILD_DIR [--quick]
Runs under any X setup: each session starts its own Xvfb (tests/e2e/host_session.py). The port
127.0.0.1:9222 must be free (run in a network namespace of its own, e.g. `unshare -n`, when
other programs may use it). The codes are made up here and never printed.
"""

import ctypes
import os
import secrets
import select
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import Goals, describe, machine_load, summary  # noqa: E402
from host_session import CodeReplacer, HostSession, port_answers, wait_until  # noqa: E402

PACING_MS = 200
RESTORE_GOAL = 1.1
BURST_GOAL_MS = 2000
IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x08


class Replacements:
    """Counts files of one name written or renamed into a folder (inotify, on a thread)."""

    def __init__(self, folder, name):
        self.name = name.encode()
        self.count = 0
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, str(folder).encode(),
                                                      IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify failed")
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                if name == self.name:
                    self.count += 1

    def stop(self):
        self.stopped = True
        self.thread.join()
        os.close(self.fd)
        return self.count


def restore(build, windows):
    """One restore of `windows` routes; a dict of the figures."""
    routes = ["/bench/r%d" % i for i in range(windows)]
    session = HostSession(build / "tessaline", ROOT)
    try:
        session.prepare_complete_install(
            last_route='{"focused":0,"routes":[%s]}' % ",".join('"%s"' % r for r in routes))
        watch = Replacements(session.data_dir, "last_route")
        log = session.data_dir / "dashboard-requests.log"
        seen = {}
        session.start()
        deadline = time.monotonic() + 90
        while len(seen) < windows and time.monotonic() < deadline:
            now = time.monotonic()
            try:
                text = log.read_text()
            except OSError:
                text = ""
            for line in text.splitlines():
                parts = line.split()
                if len(parts) >= 2 and parts[0] == "GET" and parts[1] in routes:
                    seen.setdefault(parts[1], now)
            time.sleep(0.002)
        if len(seen) < windows:
            raise RuntimeError("only %d of %d windows asked for their page\n%s"
                               % (len(seen), windows, session.host_stderr()))
        time.sleep(2)
        writes = watch.stop()
        span = (max(seen.values()) - min(seen.values())) * 1000
        return {"span_ms": span, "ratio": span / (windows * PACING_MS), "writes": writes}
    finally:
        session.close()


def server_pids(session):
    return set(session.server_pids())


def burst(build, links):
    """One burst of `links` deep links against a settled host; a dict of the figures."""
    session = HostSession(build / "tessaline", ROOT)
    try:
        session.prepare_complete_install()
        session.start()
        if not wait_until(lambda: port_answers() and session.requests(), 60):
            raise RuntimeError("the host's server never came up\n" + session.host_stderr())
        time.sleep(1.0)
        before = server_pids(session)
        seen = set()
        watching = [True]

        def watch():
            while watching[0]:
                seen.update(server_pids(session))
                time.sleep(0.005)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        # Once a code is stored, a different one waits for the practitioner's "Replace": a
        # helper gives it to every question, as the load test does.
        replacer = CodeReplacer(session)
        codes = ["burst%d%s" % (i, secrets.token_hex(6)) for i in range(links)]
        for code in codes:
            subprocess.run([str(session.binary), "tessaline://token/" + code], env=session.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        last_launch_end = time.monotonic()
        env_file = session.data_dir / ".env"

        def stored():
            try:
                return ("TESSALINE_TOKEN=" + codes[-1]) in env_file.read_text().splitlines()
            except OSError:
                return False

        if not wait_until(stored, 30, 0.002):
            raise RuntimeError("the last code never reached .env\n" + session.host_stderr())
        stored_ms = (time.monotonic() - last_launch_end) * 1000
        # The new server comes up; then nothing changes for 3 s.
        wait_until(lambda: port_answers() and len(server_pids(session) - before) == 1, 30, 0.01)
        answered_ms = (time.monotonic() - last_launch_end) * 1000
        time.sleep(3)
        watching[0] = False
        watcher.join()
        replacer.stop()
        return {"stored_ms": stored_ms, "answered_ms": answered_ms,
                "started": len(seen - before), "left": len(server_pids(session)),
                "failed_lines": session.host_stderr().count("Server failed to start")}
    finally:
        session.close()


def main(build, quick=False):
    build = Path(build).resolve()
    runs = 1 if quick else 3
    results = {}
    for windows in (5, 20):
        figures = [restore(build, windows) for _ in range(runs)]
        ratios = summary([f["ratio"] for f in figures])
        results["restore%d" % windows] = ratios
        print("restore of %d windows, %d runs: first to last page request %s" % (
            windows, runs, describe(summary([f["span_ms"] for f in figures]))))
        print("  against %d x %d ms: %s; last_route replaced %s times per restore" % (
            windows, PACING_MS, describe(ratios, unit="x", digits=2),
            "/".join(str(f["writes"]) for f in figures)))
    # The burst sizes: 100 as the goal is set; 400 and 1000, where a burst once fell off a cliff
    # (seconds until the last code was stored, several servers started).
    for links in ((100, 400) if quick else (100, 400, 1000)):
        figures = [burst(build, links) for _ in range(runs)]
        stored = summary([f["stored_ms"] for f in figures])
        results["burst%d" % links] = {"stored": stored, "started": [f["started"] for f in figures],
                                      "left": [f["left"] for f in figures]}
        print("burst of %d deep links one after another, %d runs" % (links, runs))
        print("  last launch ended -> its code in .env: " + describe(stored))
        print("  last launch ended -> the new server answers: "
              + describe(summary([f["answered_ms"] for f in figures])))
        print("  servers started during the burst: %s; servers left: %s; "
              "\"Server failed to start\" lines: %s" % (
                  "/".join(str(f["started"]) for f in figures),
                  "/".join(str(f["left"]) for f in figures),
                  "/".join(str(f["failed_lines"]) for f in figures)))
    print("  " + machine_load())
    goals = Goals()
    goals.at_most("restore of 20 against its pacing", results["restore20"]["median"],
                  RESTORE_GOAL, unit="x", digits=2)
    for key, figures in results.items():
        if not key.startswith("burst"):
            continue
        goals.at_most("%s links, last code stored" % key[5:], figures["stored"]["median"],
                      BURST_GOAL_MS, digits=0)
        goals.at_most("%s links, most servers started or left" % key[5:],
                      max(figures["started"] + figures["left"]), 1, unit="", digits=0)
    results["goals"] = goals
    return results


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], "--quick" in sys.argv[2:])["goals"].finish()
