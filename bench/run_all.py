#!/usr/bin/env python3
"""Runs the three benchmarks of the shell and the application skeleton and prints a summary
table. Called by bench/run under xvfb-run; BUILD_DIR holds tessaline and bench/.

Usage: bench/run_all.py BUILD_DIR [--quick]
"""

import json
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import deep_link_bench  # noqa: E402
import restore_burst_bench  # noqa: E402
import startup_bench  # noqa: E402
from benchlib import describe, machine_load, summary  # noqa: E402

BRIDGE_GOAL_MS = 0.5


def bridge(build, runs, calls=1000):
    """Runs bridge_bench `runs` times; the summary of the per-run native medians."""
    medians, page_means = [], []
    for _ in range(runs):
        done = subprocess.run([str(build / "bench" / "bridge_bench"), str(calls)],
                              capture_output=True, text=True, timeout=180)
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
    return stats


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    quick = "--quick" in sys.argv[2:]
    start_runs, bridge_runs, link_runs = (3, 2, 5) if quick else (15, 7, 25)
    print("machine: " + machine_load())
    print()
    start = startup_bench.main(build, start_runs)
    print()
    rt = bridge(build, bridge_runs)
    print()
    link = deep_link_bench.main(build, link_runs)
    print()
    restore_burst = restore_burst_bench.main(build, quick)
    print()
    rows = [
        ("spawn to setup page load event", "<= 0.70x naive",
         "%.2fx (%.0f / %.0f ms)" % (start["ratio"], start["host"]["median"],
                                      start["naive"]["median"])),
        ("bridge round trip, null command", "<= 0.5 ms median", "%.3f ms" % rt["median"]),
        ("second launch to URL delivered", "<= 50 ms", "%.1f ms" % link["delivered"]["median"]),
        ("restore of 5 windows", "(against 5 x 200 ms)",
         "%.2fx" % restore_burst["restore5"]["median"]),
        ("restore of 20 windows", "<= 1.1x 20 x 200 ms",
         "%.2fx" % restore_burst["restore20"]["median"]),
        ("100 deep links: last launch to code stored", "<= 2000 ms",
         "%.0f ms (servers started %s, left %s)" % (
             restore_burst["burst"]["stored"]["median"],
             "/".join(map(str, restore_burst["burst"]["started"])),
             "/".join(map(str, restore_burst["burst"]["left"])))),
    ]
    width = [max(len(r[i]) for r in rows + [("benchmark", "goal", "measured")]) for i in range(3)]
    line = "  ".join("%%-%ds" % w for w in width)
    print(line % ("benchmark", "goal", "measured"))
    print(line % tuple("-" * w for w in width))
    for row in rows:
        print(line % row)
    print()
    print("machine: " + machine_load())


if __name__ == "__main__":
    main()
