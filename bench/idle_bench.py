#!/usr/bin/env python3
"""CPU that the host and its WebKit processes use while nothing happens, against the naive program.

The host runs on a completed install with one dashboard window (the stand-in dashboard); the
naive program (naive_webview --windows 1) shows the same page of a stand-in dashboard that this
script starts. Once the page has been requested and SETTLE_S seconds have passed, the CPU time
(the scheduler's count of every thread, /proc/PID/task/*/schedstat) of the program and of every WebKit process below it is taken
over WINDOW_S seconds; the dashboard server is not counted. Printed as a share of one core.

Usage: bench/idle_bench.py BUILD_DIR [SECONDS]   (under an X server and a session bus, e.g. bench/run)
"""

import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import ROOT, Goals, Home, machine_load, port_answers, wait_until  # noqa: E402
from memory_bench import complete_install, counted_processes, name_of, page_requests, spawn  # noqa: E402

SETTLE_S = 5.0


def thread_cpu(pid):
    """CPU seconds of each thread of the process so far, from the scheduler's nanosecond counts
    (/proc/PID/task/*/schedstat); the clock ticks of /proc/PID/stat are 10 ms, too coarse for
    an idle minute. {} once the process is gone."""
    used = {}
    try:
        tasks = list((Path("/proc") / str(pid) / "task").iterdir())
    except OSError:
        return used
    for task in tasks:
        try:
            used[task.name] = int((task / "schedstat").read_text().split()[0]) / 1e9
        except (OSError, IndexError, ValueError):
            continue  # a thread that ended meanwhile
    return used


def sample(root_pid, seconds):
    """CPU seconds per process group over `seconds`: {"program": s, "webkit": s}. Threads are
    compared one by one: one that started meanwhile counts from zero, one that ended takes its
    last moments with it (idle programs seldom start or end threads)."""
    pids = counted_processes(root_pid)
    before = {pid: thread_cpu(pid) for pid in pids}
    time.sleep(seconds)
    used = {"program": 0.0, "webkit": 0.0}
    for pid in pids:
        key = "program" if pid == root_pid else "webkit"
        for tid, now in thread_cpu(pid).items():
            used[key] += now - before[pid].get(tid, 0.0)
    return used


def host(build, seconds):
    home = Home("tessaline-bench-idle-")
    complete_install(build, home, ["/clients/1"])
    if not wait_until(lambda: not port_answers(), 30):
        raise RuntimeError("port 9222 stays busy")
    process = spawn([str(build / "tessaline")], home)
    try:
        if not wait_until(lambda: page_requests(home.data_dir) >= 1, 60):
            raise RuntimeError("host: the dashboard page was never requested")
        time.sleep(SETTLE_S)
        return sample(process.pid, seconds)
    finally:
        home.close(process)


def naive(build, seconds):
    home = Home("tessaline-bench-idle-")
    home.data_dir.mkdir(parents=True)
    if not wait_until(lambda: not port_answers(), 30):
        raise RuntimeError("port 9222 stays busy")
    server = subprocess.Popen(
        [sys.executable, str(ROOT / "dashboard" / "src" / "combined_dashboard.py"), "--no-open"],
        env=dict(home.env, LUMENFOLD_DATA=str(home.data_dir)), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process = None
    try:
        if not wait_until(port_answers, 30):
            raise RuntimeError("the stand-in dashboard did not start")
        # The same page as the host's window: /clients/1.
        process = spawn([str(build / "bench" / "naive_webview"), "--windows", "1",
                         "http://127.0.0.1:9222"], home)
        if not wait_until(lambda: page_requests(home.data_dir) >= 1, 60):
            raise RuntimeError("naive: the page was never requested")
        time.sleep(SETTLE_S)
        return sample(process.pid, seconds)
    finally:
        home.close(*(p for p in (process, server) if p))


def main(build, seconds=60.0):
    build = Path(build).resolve()
    print("idle CPU over %.0f s, one dashboard window (%s)" % (seconds, machine_load()))
    results = {}
    for name, run in (("host", host), ("naive", naive)):
        used = run(build, seconds)
        results[name] = {k: v * 100.0 / seconds for k, v in used.items()}
        results[name]["total"] = results[name]["program"] + results[name]["webkit"]
        print("  %-5s program %.3f %%, WebKit processes %.3f %%, together %.3f %% of one core"
              % (name, results[name]["program"], results[name]["webkit"], results[name]["total"]))
    goals = Goals()
    goals.at_most("host/naive CPU, together",
                  results["host"]["total"] / results["naive"]["total"]
                  if results["naive"]["total"] else float("inf"), 1.0, unit="x", digits=2)
    results["goals"] = goals
    return results


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 60.0)["goals"].finish()
