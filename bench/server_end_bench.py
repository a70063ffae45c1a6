#!/usr/bin/env python3
"""From the dashboard server's end to every dashboard window showing the dashboard again.

Runs the real host under Xvfb with two dashboard windows (/workshop and /clients/3) against the
stand-in dashboard, wrapped so that each server notes on the machine's monotonic clock when its
interpreter started, when its socket started listening and when each page request came in. The
benchmark kills the server (SIGKILL) and takes the time until both windows' routes have been
asked of the new server. Its parts: the host's notice of the end and its 1 s pause, the new
server's own start (interpreter start to listening), and the host's part after that (the probe,
the hand-over to the main thread and the windows' loads). Ends are spaced more than five
minutes apart in effect by restarting the host between runs, so every run takes the first pause
(1 s). The goal: total at most 1.5 s plus the server's own start; the numbers are printed, not
checked.

With `web-process` the benchmark kills the dashboards' web process (SIGKILL) instead, and takes
the time until both windows' routes have been asked of the same server again. The goal: at most
1.5 s.

Usage: bench/server_end_bench.py [BUILD_DIR] [RUNS] [web-process]
       (BUILD_DIR holds the tessaline executable)
"""

import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from host_session import HostSession, wait_until  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
from benchlib import instrumented_host  # noqa: E402

GOAL_MS = 1500
ROUTES = ["/workshop", "/clients/3"]

WRAPPER = r'''
import time
started = time.monotonic()  # as early as the interpreter lets a script note it
import json, os, runpy, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
out = os.path.join(os.environ["LUMENFOLD_DATA"], "bench-marks-%d.json" % os.getpid())
marks = {"started": started, "requests": []}
activate = ThreadingHTTPServer.server_activate
parse = BaseHTTPRequestHandler.parse_request


def write():
    with open(out + ".tmp", "w") as f:
        json.dump(marks, f)
    os.replace(out + ".tmp", out)


def noting_activate(self):
    activate(self)
    with lock:
        marks["listening"] = time.monotonic()
        write()


def noting_parse(self):
    ok = parse(self)
    if ok and not self.path.startswith("/api/"):
        with lock:
            marks["requests"].append([self.path, time.monotonic()])
            write()
    return ok


ThreadingHTTPServer.server_activate = noting_activate
BaseHTTPRequestHandler.parse_request = noting_parse
real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_combined_dashboard_real.py")
sys.argv[0] = real
runpy.run_path(real, run_name="__main__")
'''




def marks_of(session, pid):
    try:
        return json.loads((session.data_dir / ("bench-marks-%d.json" % pid)).read_text())
    except (OSError, ValueError):
        return None


def windows_up(session):
    """Starts the host; its one server's pid once both windows have asked it for their routes
    and the pages have settled, or None."""
    session.start()
    pids = wait_until(lambda: session.server_pids() if len(session.server_pids()) == 1 else None, 60)
    if not pids or not wait_until(
            lambda: len((marks_of(session, pids[0]) or {}).get("requests", [])) >= len(ROUTES), 60):
        print("no windows came up:\n" + session.host_stderr()[-2000:])
        return None
    time.sleep(1.5)  # the pages settle
    return pids[0]


def routes_asked_of(session, pid, after):
    """When `pid`'s server was first asked for each route after `after` (monotonic), when it has
    been asked for all of them; otherwise None."""
    seen = {}
    for path, at in (marks_of(session, pid) or {}).get("requests", []):
        if at > after:
            seen.setdefault(path, at)
    return seen if all(route in seen for route in ROUTES) else None


def stop_host(session):
    session.host.send_signal(signal.SIGTERM)
    session.wait_for_host_exit(20)
    wait_until(lambda: not session.server_pids(), 10)


def one_run(session):
    """One host start, one kill of its server; the figures in ms, or None."""
    old = windows_up(session)
    if not old:
        return None
    killed = time.monotonic()
    os.kill(old, signal.SIGKILL)

    def new_server():
        others = [pid for pid in session.server_pids() if pid != old]
        return others[0] if others else None

    new = wait_until(new_server, 30, 0.01)
    if not new:
        print("no new server:\n" + session.host_stderr()[-2000:])
        return None
    seen = wait_until(lambda: routes_asked_of(session, new, killed), 30, 0.02)
    if not seen:
        print("the windows did not come back:\n" + session.host_stderr()[-2000:])
        return None
    marks = marks_of(session, new)
    last = max(seen.values())
    result = {
        "total": (last - killed) * 1000,
        "server_start": (marks["listening"] - marks["started"]) * 1000,
        "to_new_server": (marks["started"] - killed) * 1000,
        "after_listening": (last - marks["listening"]) * 1000,
    }
    stop_host(session)
    return result


def one_web_process_run(session):
    """One host start, one kill of its dashboards' web process; the time in ms until both
    windows have asked the same server for their routes again, or None."""
    server = windows_up(session)
    if not server:
        return None
    web = session.web_process_pids()
    if len(web) != 1:
        print("not one web process: %s" % web)
        return None
    killed = time.monotonic()
    os.kill(web[0], signal.SIGKILL)
    seen = wait_until(lambda: routes_asked_of(session, server, killed), 30, 0.02)
    if not seen:
        print("the windows did not come back:\n" + session.host_stderr()[-2000:])
        return None
    result = {"total": (max(seen.values()) - killed) * 1000}
    stop_host(session)
    return result


def run_all(build, runs, one, describe):
    """`runs` runs of `one` on one instrumented host, each printed with `describe`; their
    results (fewer when a run failed)."""
    scratch = Path(tempfile.mkdtemp(prefix="tessaline-bench-"))
    session = HostSession(instrumented_host(build.resolve(), scratch / "host", WRAPPER), ROOT)
    results = []
    try:
        session.prepare_complete_install(
            last_route='{"focused":0,"routes":["%s","%s"]}' % tuple(ROUTES))
        for run in range(runs):
            result = one(session)
            if not result:
                break
            results.append(result)
            print("run %d: %s" % (run + 1, describe(result)))
    finally:
        session.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return results


def main_web_process(build, runs):
    results = [r["total"] for r in run_all(
        build, runs, one_web_process_run,
        lambda r: "web process end -> both windows' requests %.0f ms" % r["total"])]
    if not results:
        return None
    median = statistics.median(results)
    print("web process end -> every window at its route again: median %.0f ms over %d runs "
          "(%.0f to %.0f; goal: at most %d ms, %s)"
          % (median, len(results), min(results), max(results), GOAL_MS,
             "met" if median <= GOAL_MS else "NOT met"))
    return median


def main(build=None, runs=None):
    build = Path(build or (sys.argv[1] if len(sys.argv) > 1 else ROOT / "build"))
    runs = runs or (int(sys.argv[2]) if len(sys.argv) > 2 else 5)
    if len(sys.argv) > 3 and sys.argv[3] == "web-process":
        return main_web_process(build, runs)
    results = run_all(
        build, runs, one_run,
        lambda r: "end -> both windows' requests %.0f ms (end -> new interpreter %.0f ms, its "
                  "start to listening %.0f ms, listening -> last window's request %.0f ms)"
                  % (r["total"], r["to_new_server"], r["server_start"], r["after_listening"]))
    if not results:
        return None
    median = {key: statistics.median(r[key] for r in results) for key in results[0]}
    host_part = median["total"] - median["server_start"]
    print("server end -> every window at its route again: median %.0f ms over %d runs; the "
          "server's own start %.0f ms; the rest %.0f ms (goal: at most %d ms plus the server's "
          "own start, %s)" % (median["total"], len(results), median["server_start"], host_part,
                              GOAL_MS, "met" if host_part <= GOAL_MS else "NOT met"))
    return median


if __name__ == "__main__":
    main()
