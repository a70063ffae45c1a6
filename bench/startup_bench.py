#!/usr/bin/env python3
"""From spawning the process to the load event of its first page: the host against the toolkit floor.

The two programs:
  host   the tessaline executable on a first run (fresh HOME and XDG folders, no data directory,
         so `setup_complete` is absent): its setup window's page is loaded at start, and the page's
         `ui_ready` starts provisioning with the uv that ships beside the host while the page
         finishes loading, as on a practitioner's first start;
  naive  bench/naive_webview.cpp: wxWebView::New, the usual AddScriptMessageHandler call, one
         embedded page given with SetPage;
  bare   the same program without the AddScriptMessageHandler call (for information: it shows
         what that registration costs).

How "load event" is measured, the same way for both: the probe bench/load_probe.cpp is preloaded
into each program (LD_PRELOAD; neither program's code knows of it). It watches the first web view
that loads a page other than about:blank and notes the monotonic clock when WebKit reports that
load finished, which WebKit does right after the page's window "load" event has been dispatched.
The script notes the same clock just before it spawns the program; the difference is the time
measured. The naive program's page also posts a message from its load handler and the program
prints the time it arrived; the script shows how far that lies from the probe's mark, as a check
that the probe marks the load event and not something later.

The probe also marks the view's first paint after the page was committed ("first-paint"), the
first moment the window holds the page's pixels.

The runs alternate (the order of the three rotates from round to round) under one X server, each
program with a fresh home, and each is ended (with everything it started) before the next begins.
The goals: the host's median at most the bare program's, to the load event and to the first paint
(medians of at least 20 rounds for a figure to hold: fewer make a smoke run). A missed goal ends the
script with exit code 3.

With --installed the host's data directory is seeded instead as an install that finished
(settings, credentials, `setup_complete`) but has no virtual environment: the setup page still
loads at start, the server launch fails at once, and no Python process competes with the page.

With --host PROGRAM another program stands in for the host (a deliberately slowed host, in the
test of the benchmark itself); it is measured as the host is.

Usage: bench/startup_bench.py BUILD_DIR [RUNS] [--installed] [--host PROGRAM]
       (under an X server, e.g. bench/run)
"""

import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import ROOT, Goals, Home, describe, machine_load, summary, wait_until  # noqa: E402

GOAL_RATIO = 1.0
# How long the first paint is waited for after the load event (a program that never paints its
# page still gets its load time counted).
PAINT_WAIT_S = 5
HOST_PAGE = "tessaline-app://setup/"


def read_marks(log):
    """The probe's marks, {name: (seconds, uri)}, once the load has finished; None before."""
    try:
        lines = log.read_text().splitlines()
    except OSError:
        return None
    marks = {}
    for line in lines:
        name, seconds, uri = (line.split(" ", 2) + [""])[:3]
        marks[name] = (float(seconds), uri)
    return marks if "load-finished" in marks else None


def seed_installed(home):
    data = home.data_dir
    data.mkdir(parents=True)
    shutil.copy(ROOT / "dashboard" / "config.example.yaml", data / "config.yaml")
    shutil.copy(ROOT / "dashboard" / ".env.example", data / ".env")
    (data / "setup_complete").write_text("1")


def measure(build, program, installed=False, host_command=None):
    home = Home("tessaline-bench-start-")
    if installed:
        seed_installed(home)
    log = home.root / "load.log"
    env = dict(home.env, LD_PRELOAD=str(build / "bench" / "load_probe.so"),
               TESSALINE_BENCH_LOAD_LOG=str(log))
    command = {
        "host": host_command or [str(build / "tessaline")],
        "naive": [str(build / "bench" / "naive_webview")],
        "bare": [str(build / "bench" / "naive_webview"), "--without-message-handler"],
    }[program]
    stdout = open(home.root / "stdout", "wb")
    stderr = open(home.root / "stderr", "wb")
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                               stderr=stderr)
    try:
        marks = wait_until(lambda: read_marks(log), 30)
        if not marks:
            raise RuntimeError("%s: no page finished loading within 30 s; its stderr:\n%s"
                               % (program, (home.root / "stderr").read_text(errors="replace")))
        uri = marks["load-finished"][1]
        if program == "host" and not uri.startswith(HOST_PAGE):
            raise RuntimeError("host: the first page loaded was %r, not the setup page" % uri)
        mark = marks["load-finished"][0]
        result = {"ms": (mark - started) * 1000,
                  "requested_ms": (marks["load-requested"][0] - started) * 1000}
        painted = wait_until(lambda: (read_marks(log) or {}).get("first-paint"), PAINT_WAIT_S)
        if painted:
            result["paint_ms"] = (painted[0] - started) * 1000
        if program == "naive":
            message = wait_until(lambda: (home.root / "stdout").read_text().strip(), 5)
            if message:
                result["message_gap_ms"] = (mark - float(message.split()[1])) * 1000
        return result
    finally:
        home.close(process)
        stdout.close()
        stderr.close()


def main(build, runs, installed=False, host_command=None):
    build = Path(build).resolve()
    load_before = machine_load()
    programs = ("host", "naive", "bare")
    times = {program: [] for program in programs}
    requested = {program: [] for program in programs}
    paints = {program: [] for program in programs}
    gaps = []
    for round_number in range(runs):
        shift = round_number % len(programs)
        for program in programs[shift:] + programs[:shift]:
            result = measure(build, program, installed, host_command)
            times[program].append(result["ms"])
            if "paint_ms" in result:
                paints[program].append(result["paint_ms"])
            requested[program].append(result["requested_ms"])
            if "message_gap_ms" in result:
                gaps.append(result["message_gap_ms"])
            time.sleep(0.3)
    host, naive, bare = (summary(times[program]) for program in programs)
    pair_ratios = [h / b for h, b in zip(times["host"], times["bare"])]
    ratio = host["median"] / bare["median"]
    print("spawn to the first page's load event, %d rotating runs each%s"
          % (runs, "" if runs >= 20 else " (fewer than 20: a smoke run, not a figure)"))
    print("  host (%s, setup page): " % ("installed" if installed else "first run")
          + describe(host))
    print("  naive wxWebView program:      " + describe(naive))
    print("  bare (without the handler):   " + describe(bare))
    print("  host/naive %.2f; host/bare %.2f; median of paired ratios host/bare %.2f"
          % (host["median"] / naive["median"], ratio, statistics.median(pair_ratios)))
    print("  spawn to the first paint of the page:")
    for program in programs:
        if paints[program]:
            print("    %-5s " % program + describe(summary(paints[program])))
        else:
            print("    %-5s no first paint was marked" % program)
    print("  where the time goes (medians): spawn to the page load being asked for / from there to "
          "the load event")
    for program in programs:
        request = statistics.median(requested[program])
        print("    %-5s %6.1f ms / %6.1f ms" % (program, request,
              statistics.median(t - r for t, r in zip(times[program], requested[program]))))
    if gaps:
        print("  check: the probe's mark came %.1f ms (median) after the naive page's load "
              "handler posted its message" % statistics.median(gaps))
    print("  before: %s; after: %s" % (load_before, machine_load()))
    goals = Goals()
    goals.at_most("host/bare, spawn to the load event", ratio, GOAL_RATIO, unit="x", digits=2)
    if paints["host"] and paints["bare"]:
        goals.at_most("host/bare, spawn to the first paint",
                      statistics.median(paints["host"]) / statistics.median(paints["bare"]),
                      GOAL_RATIO, unit="x", digits=2)
    else:
        goals.missed.append("no first paint marked for the host or the bare program")
    return {"host": host, "naive": naive, "bare": bare, "ratio": ratio, "goals": goals}


if __name__ == "__main__":
    args = sys.argv[1:]
    host_command = None
    if "--host" in args:
        at = args.index("--host")
        if at + 1 >= len(args):
            sys.exit(__doc__)
        host_command = [str(Path(args[at + 1]).resolve())]
        del args[at:at + 2]
    positional = [a for a in args if not a.startswith("--")]
    if not positional:
        sys.exit(__doc__)
    outcome = main(positional[0], int(positional[1]) if len(positional) > 1 else 20,
                   installed="--installed" in args, host_command=host_command)
    outcome["goals"].finish()
