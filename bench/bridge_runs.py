#!/usr/bin/env python3
"""Runs bridge_bench RUNS times, each with a scratch HOME and XDG folders, and prints the summary
of the per-run native medians (the round trip of a null command; goal: at most 0.5 ms).

Usage: bench/bridge_runs.py BUILD_DIR [RUNS] [CALLS]   (under an X server, e.g. bench/run)
"""

import json
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import Goals, Home, describe, summary  # noqa: E402

GOAL_MS = 0.5


def main(build, runs, calls=1000):
    build = Path(build).resolve()
    medians, page_means = [], []
    for _ in range(runs):
        home = Home("tessaline-bench-bridge-")
        try:
            done = subprocess.run([str(build / "bench" / "bridge_bench"), str(calls)], env=home.env,
                                  capture_output=True, text=True, timeout=180)
        finally:
            home.close()
        if done.returncode != 0:
            raise RuntimeError("bridge_bench failed:\n" + done.stderr)
        report = json.loads(done.stdout.strip().splitlines()[-1])
        medians.append(report["native_median_ms"])
        page_means.append(report["page_mean_ms"])
    stats = summary(medians)
    print("bridge round trip of a null command, %d runs of %d sequential calls" % (runs, calls))
    print("  per-run medians: " + describe(stats, digits=3))
    print("  as the page sees it (mean per call, its clock is coarse): %.3f ms"
          % statistics.median(page_means))
    goals = Goals()
    goals.at_most("median round trip", stats["median"], GOAL_MS, digits=3)
    return stats, goals


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    _, outcome = main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 7,
                      int(sys.argv[3]) if len(sys.argv) > 3 else 1000)
    outcome.finish()
