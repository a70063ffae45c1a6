#!/usr/bin/env python3
"""Memory of the host and all its WebKit processes, against a naive wxWebView program.

Cases:
  setup      the host on a first run (its setup window shows the setup page; provisioning runs
             with the uv that ships beside it) against naive_webview with its one embedded page;
  N windows  the host on a completed install whose window-state file lists N routes (the restore
             opens N dashboard windows against the stand-in dashboard), N = 1, 5, 20, against
             naive_webview --windows N, which opens N frames, each with a wxWebView of its own, at
             the same routes of a stand-in dashboard started by this script.

What is counted: the program's process and every process below it whose name begins with
"WebKit" (web and network processes), from /proc/PID/smaps_rollup: private dirty, USS (private
clean + private dirty), PSS and RSS. The goal is set on private dirty: what the programs wrote
themselves. USS also counts library pages that happen to be mapped by no other process at the
moment, and swings by about 12 MB per window with what else runs. The dashboard server and the uv runs are not counted. Each sample is taken
once every page of the case has been requested from the dashboard and the processes have had
SETTLE_S seconds to settle; the web process count is printed beside it.

Usage: bench/memory_bench.py BUILD_DIR [--quick]   (under an X server and a session bus, e.g. bench/run)
"""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import ROOT, Goals, Home, machine_load, port_answers, wait_until  # noqa: E402

SETTLE_S = 4.0
GOAL_EXTRA_MB = 15.0


def children_map():
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    return children


def name_of(pid):
    try:
        return (Path("/proc") / str(pid) / "comm").read_text().strip()
    except OSError:
        return ""


def counted_processes(root_pid):
    """The program and the WebKit processes below it."""
    children = children_map()
    found, stack = [root_pid], list(children.get(root_pid, []))
    while stack:
        pid = stack.pop()
        if name_of(pid).startswith("WebKit"):
            found.append(pid)
        stack.extend(children.get(pid, []))
    return found


def rollup(pid):
    values = {}
    try:
        for line in (Path("/proc") / str(pid) / "smaps_rollup").read_text().splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        return None
    return values


def measure_tree(root_pid):
    total = {"dirty": 0, "uss": 0, "pss": 0, "rss": 0, "web": 0, "processes": 0}
    for pid in counted_processes(root_pid):
        values = rollup(pid)
        if values is None:
            continue
        total["dirty"] += values.get("Private_Dirty", 0)
        total["uss"] += values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)
        total["pss"] += values.get("Pss", 0)
        total["rss"] += values.get("Rss", 0)
        total["processes"] += 1
        if name_of(pid).startswith("WebKitWebProc"):  # the kernel keeps 15 characters
            total["web"] += 1
    return {k: (v / 1024.0 if k in ("dirty", "uss", "pss", "rss") else v)
            for k, v in total.items()}


def page_requests(data_dir):
    try:
        lines = (data_dir / "dashboard-requests.log").read_text().splitlines()
    except OSError:
        return 0
    return sum(1 for line in lines if line.startswith("GET /clients/") or line.startswith("GET /workshop"))


def complete_install(build, home, routes):
    data = home.data_dir
    data.mkdir(parents=True)
    shutil.copy(ROOT / "dashboard" / "config.example.yaml", data / "config.yaml")
    shutil.copy(ROOT / "dashboard" / ".env.example", data / ".env")
    (data / "setup_complete").write_text("1")
    subprocess.run([str(build / "uv"), "venv", str(data / "venv"), "--clear", "--python", "3.12"],
                   check=True, env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (data / "last_route").write_text(json.dumps({"focused": 0, "routes": routes},
                                                separators=(",", ":")))


def spawn(command, home):
    log = open(home.root / "stderr", "wb")
    process = subprocess.Popen(command, env=home.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    return process


def settle_and_measure(process):
    time.sleep(SETTLE_S)
    return measure_tree(process.pid)


def host_setup(build):
    home = Home("tessaline-bench-mem-")
    process = spawn([str(build / "tessaline")], home)
    try:
        if not wait_until(lambda: any(name_of(p).startswith("WebKitWebProc")
                                      for p in counted_processes(process.pid)), 30):
            raise RuntimeError("host: no web process started")
        return settle_and_measure(process)
    finally:
        home.close(process)


def host_windows(build, count):
    home = Home("tessaline-bench-mem-")
    routes = ["/clients/%d" % (i + 1) for i in range(count)]
    complete_install(build, home, routes)
    if not wait_until(lambda: not port_answers(), 30):
        raise RuntimeError("port 9222 stays busy")
    process = spawn([str(build / "tessaline")], home)
    try:
        if not wait_until(lambda: page_requests(home.data_dir) >= count, 60 + count):
            raise RuntimeError("host: %d of %d pages requested; stderr:\n%s"
                               % (page_requests(home.data_dir), count,
                                  (home.root / "stderr").read_text(errors="replace")))
        return settle_and_measure(process)
    finally:
        home.close(process)


def naive_setup(build):
    home = Home("tessaline-bench-mem-")
    process = spawn([str(build / "bench" / "naive_webview")], home)
    try:
        if not wait_until(lambda: any(name_of(p).startswith("WebKitWebProc")
                                      for p in counted_processes(process.pid)), 30):
            raise RuntimeError("naive: no web process started")
        return settle_and_measure(process)
    finally:
        home.close(process)


def naive_windows(build, count):
    home = Home("tessaline-bench-mem-")
    home.data_dir.mkdir(parents=True)
    if not wait_until(lambda: not port_answers(), 30):
        raise RuntimeError("port 9222 stays busy")
    server_env = dict(home.env, LUMENFOLD_DATA=str(home.data_dir))
    server = subprocess.Popen([sys.executable, str(ROOT / "dashboard" / "src" / "combined_dashboard.py"),
                               "--no-open"], env=server_env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process = None
    try:
        if not wait_until(port_answers, 30):
            raise RuntimeError("the stand-in dashboard did not start")
        process = spawn([str(build / "bench" / "naive_webview"), "--windows", str(count),
                         "http://127.0.0.1:9222"], home)
        if not wait_until(lambda: page_requests(home.data_dir) >= count, 60 + count):
            raise RuntimeError("naive: %d of %d pages requested" % (page_requests(home.data_dir), count))
        return settle_and_measure(process)
    finally:
        home.close(*(p for p in (process, server) if p))


def show(label, m):
    return ("%-22s private dirty %7.1f MB  USS %7.1f MB  PSS %7.1f MB  RSS %7.1f MB  "
            "(%d processes, %d web)"
            % (label, m["dirty"], m["uss"], m["pss"], m["rss"], m["processes"], m["web"]))


def main(build, quick=False):
    build = Path(build).resolve()
    counts = (1, 5) if quick else (1, 5, 20)
    print("memory of the program and its WebKit processes (%s)" % machine_load())
    results = {"setup": {"host": host_setup(build), "naive": naive_setup(build)}}
    print("  " + show("setup: host", results["setup"]["host"]))
    print("  " + show("setup: naive", results["setup"]["naive"]))
    for count in counts:
        host = host_windows(build, count)
        naive = naive_windows(build, count)
        results[count] = {"host": host, "naive": naive}
        print("  " + show("%d windows: host" % count, host))
        print("  " + show("%d windows: naive" % count, naive))
    per_window = {}
    goals = Goals()
    for count in counts[1:]:
        per_window[count] = {
            kind: (results[count]["host"][kind] - results[1]["host"][kind]) / (count - 1)
            for kind in ("dirty", "pss", "uss")}
        print("  host: each window after the first adds %.1f MB private dirty, %.1f MB PSS, "
              "%.1f MB USS (%d windows); naive: %.1f MB private dirty"
              % (per_window[count]["dirty"], per_window[count]["pss"], per_window[count]["uss"],
                 count, (results[count]["naive"]["dirty"] - results[1]["naive"]["dirty"])
                 / (count - 1)))
        goals.at_most("private dirty per window after the first (%d windows)" % count,
                      per_window[count]["dirty"], GOAL_EXTRA_MB, unit="MB")
    results["per_window"] = per_window
    results["goals"] = goals
    return results


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], "--quick" in sys.argv[2:])["goals"].finish()
