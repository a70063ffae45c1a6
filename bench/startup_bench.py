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

The runs alternate (the order of the three rotates from round to round) under one X server, each
program with a fresh home, and each is ended (with everything it started) before the next begins.
The goal is a host median of at most 0.7 times the naive median; the numbers are printed, never
checked.

With --installed the host's data directory is seeded instead as an install that finished
(settings, credentials, `setup_complete`) but has no virtual environment: the setup page still
loads at start, the server launch fails at once, and no Python process competes with the page.

Usage: bench/startup_bench.py BUILD_DIR [RUNS] [--installed]   (under an X server, e.g. bench/run)
"""

import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import ROOT, Home, describe, machine_load, summary, wait_until  # noqa: E402

GOAL_RATIO = 0.7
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


def measure(build, program, installed=False):
    home = Home("tessaline-bench-start-")
    if installed:
        seed_installed(home)
    log = home.root / "load.log"
    env = dict(home.env, LD_PRELOAD=str(build / "bench" / "load_probe.so"),
               TESSALINE_BENCH_LOAD_LOG=str(log))
    command = {
        "host": [str(build / "tessaline")],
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
        if program == "naive":
            message = wait_until(lambda: (home.root / "stdout").read_text().strip(), 5)
            if message:
                result["message_gap_ms"] = (mark - float(message.split()[1])) * 1000
        return result
    finally:
        home.close(process)
        stdout.close()
        stderr.close()


def main(build, runs, installed=False):
    build = Path(build).resolve()
    load_before = machine_load()
    programs = ("host", "naive", "bare")
    times = {program: [] for program in programs}
    requested = {program: [] for program in programs}
    gaps = []
    for round_number in range(runs):
        shift = round_number % len(programs)
        for program in programs[shift:] + programs[:shift]:
            result = measure(build, program, installed)
            times[program].append(result["ms"])
            requested[program].append(result["requested_ms"])
            if "message_gap_ms" in result:
                gaps.append(result["message_gap_ms"])
            time.sleep(0.3)
    host, naive, bare = (summary(times[program]) for program in programs)
    pair_ratios = [h / n for h, n in zip(times["host"], times["naive"])]
    ratio = host["median"] / naive["median"]
    print("spawn to the first page's load event, %d rotating runs each" % runs)
    print("  host (%s, setup page): " % ("installed" if installed else "first run")
          + describe(host))
    print("  naive wxWebView program:      " + describe(naive))
    print("  the same without the handler: " + describe(bare))
    print("  ratio of medians host/naive: %.2f (goal at most %.2f); median of paired ratios %.2f"
          % (ratio, GOAL_RATIO, statistics.median(pair_ratios)))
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
    return {"host": host, "naive": naive, "bare": bare, "ratio": ratio}


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    positional = [a for a in sys.argv[1:] if not a.startswith("--")]
    main(positional[0], int(positional[1]) if len(positional) > 1 else 15,
         installed="--installed" in sys.argv[1:])
