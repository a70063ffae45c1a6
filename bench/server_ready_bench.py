#!/usr/bin/env python3
"""From "the dashboard's port answers" to "the first dashboard page request arrives".

Runs the real host under Xvfb several times against the stand-in dashboard, wrapped so that the
server itself notes when its socket starts listening and when the first page request comes in
(both on the server's monotonic clock). The server opens its port PORT_DELAY_S seconds after it
starts, as the real dashboard does once it has loaded, so the host is up and probing by then. The
gap covers the host's readiness probe, the hand-over to the main thread, the window restore and
the web view's first request. The goal is a median of at most 1.2 times the probe interval
(360 ms); the numbers are printed, not checked.

Usage: bench/server_ready_bench.py [BUILD_DIR] [RUNS]   (BUILD_DIR holds the tessaline executable)
"""

import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from host_session import HostSession, wait_until  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
from benchlib import Goals, instrumented_host  # noqa: E402

GOAL_MS = 360
PORT_DELAY_S = 2.5

WRAPPER = r'''
import json, os, runpy, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

marks = {}
lock = threading.Lock()
activate = ThreadingHTTPServer.server_activate
parse = BaseHTTPRequestHandler.parse_request
get_request = ThreadingHTTPServer.get_request


def noting_get_request(self):
    accepted = get_request(self)
    marks.setdefault("first_connection", time.monotonic())
    return accepted


def noting_activate(self):
    time.sleep(@DELAY@)
    activate(self)
    marks["listening"] = time.monotonic()


def noting_parse(self):
    ok = parse(self)
    if ok and not self.path.startswith("/api/"):
        with lock:
            if "request" not in marks and "listening" in marks:
                marks["request"] = time.monotonic()
                out = os.path.join(os.environ["LUMENFOLD_DATA"], "bench-marks.json")
                with open(out + ".tmp", "w") as f:
                    json.dump({"gap_ms": (marks["request"] - marks["listening"]) * 1000,
                               "probe_ms": (marks["first_connection"] - marks["listening"]) * 1000,
                               "path": self.path}, f)
                os.replace(out + ".tmp", out)
    return ok


ThreadingHTTPServer.server_activate = noting_activate
ThreadingHTTPServer.get_request = noting_get_request
BaseHTTPRequestHandler.parse_request = noting_parse
real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_combined_dashboard_real.py")
sys.argv[0] = real
runpy.run_path(real, run_name="__main__")
'''




def main(build=None, runs=None):
    build = Path(build or (sys.argv[1] if len(sys.argv) > 1 else ROOT / "build"))
    runs = runs or (int(sys.argv[2]) if len(sys.argv) > 2 else 9)
    scratch = Path(tempfile.mkdtemp(prefix="tessaline-bench-"))
    session = HostSession(instrumented_host(build.resolve(), scratch / "host",
                                            WRAPPER.replace("@DELAY@", str(PORT_DELAY_S))), ROOT)
    gaps = []
    try:
        session.prepare_complete_install()
        marks = session.data_dir / "bench-marks.json"
        for run in range(runs):
            marks.unlink(missing_ok=True)
            session.start()
            if not wait_until(marks.exists, 60):
                print("run %d: no page request arrived (host exit status %s)\n%s"
                      % (run + 1, session.host.poll(), session.host_stderr()))
                break
            result = json.loads(marks.read_text())
            gaps.append(result["gap_ms"])
            print("run %d: %.0f ms (%s; the probe connected after %.0f ms)"
                  % (run + 1, result["gap_ms"], result["path"], result["probe_ms"]))
            session.host.send_signal(signal.SIGTERM)
            session.wait_for_host_exit(20)
            wait_until(lambda: not session.server_pids(), 10)
    finally:
        session.close()
        shutil.rmtree(scratch, ignore_errors=True)
    if not gaps:
        return None
    median = statistics.median(gaps)
    print("port answering -> first dashboard request: median %.0f ms, min %.0f, max %.0f "
          "over %d runs" % (median, min(gaps), max(gaps), len(gaps)))
    goals = Goals()
    goals.at_most("median port to first request", median, GOAL_MS, digits=0)
    return {"median": median, "min": min(gaps), "max": max(gaps), "n": len(gaps), "goals": goals}


if __name__ == "__main__":
    outcome = main()
    if outcome is None:
        sys.exit("no run gave a figure")
    outcome["goals"].finish()
