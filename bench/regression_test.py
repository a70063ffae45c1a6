#!/usr/bin/env python3
"""The benchmarks can show a regression: a goal check fails as it should, and the start-up
benchmark, given a host slowed on purpose (a wrapper that waits a second before it starts the real
one), reports its goal missed and ends with the exit code for a missed goal.

Usage: bench/regression_test.py BUILD_DIR   (starts its own X server and session bus)
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from benchlib import Goals  # noqa: E402

BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None


class GoalsTest(unittest.TestCase):
    def finish_code(self, checks):
        goals = Goals()
        for value, goal in checks:
            goals.at_most("figure", value, goal)
        try:
            goals.finish()
        except SystemExit as end:
            return end.code
        return 0

    def test_exit_code_follows_the_goals(self):
        cases = [([], 0), ([(10, 10)], 0), ([(9, 10), (10.5, 10)], Goals.MISSED_EXIT),
                 ([(11, 10), (1, 10)], Goals.MISSED_EXIT)]
        for checks, code in cases:
            with self.subTest(checks=checks):
                self.assertEqual(self.finish_code(checks), code)


class SlowedHostTest(unittest.TestCase):
    def test_a_slowed_host_misses_the_start_up_goal(self):
        with tempfile.TemporaryDirectory() as folder:
            slowed = Path(folder) / "slowed-host"
            # The probe takes itself out of LD_PRELOAD in the first process it enters (the shell
            # here), so the wrapper hands it on to the host.
            slowed.write_text('#!/bin/sh\nsleep 1\nLD_PRELOAD="%s" exec "%s" "$@"\n'
                              % (BUILD / "bench" / "load_probe.so", BUILD / "tessaline"))
            slowed.chmod(0o755)
            run = subprocess.run(
                ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", "dbus-run-session", "--",
                 sys.executable, str(HERE / "startup_bench.py"), str(BUILD), "3",
                 "--host", str(slowed)],
                capture_output=True, text=True, timeout=240,
                env=dict(os.environ, NO_AT_BRIDGE="1"))
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, Goals.MISSED_EXIT, output)
        self.assertIn("host/bare, spawn to the load event", output)
        self.assertRegex(output, r"spawn to the load event [0-9.]+ x, at most 1\.00 x: MISSED")


if __name__ == "__main__":
    if BUILD is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
