"""Load: bursts of deep links against one running host, with the real stand-in dashboard.

A host runs on a finished install. Access codes then arrive as second launches
(`tessaline tessaline://token/<code>`), first one after another, then 20 at once. Each burst
must end with
  - every second launch acknowledged (it handed its link over and ended with status 0),
  - the burst's last code in .env (for the parallel burst: the one launched after all others had
    been acknowledged),
  - exactly one dashboard server, answering, started after that code was stored (so it read it),
  - no "Server failed to start" (the line that goes with every `server-error` event) and the
    setup window still hidden.

Once a code is stored, a link with a different one is stored only after the practitioner has
said "Replace" to the host's question, and links that come meanwhile wait for the answer (the
last one winning). A helper plays the practitioner and answers every question with "Replace", so
a burst ends with its last code stored all the same, after a few questions.

A last burst of 400 links one after another must moreover start no more servers than codes were
confirmed: a second launch brings the application forward, and while a merged restart waits to
begin that must not start a server of its own (how long the last code takes to be stored is
measured by bench/restore_burst_bench.py).

Usage: deep_link_load_e2e.py TESSALINE_EXECUTABLE SOURCE_DIR [ARTIFACT_DIR] [--full]
  reduced (the test suite): 100 links one after another, 100 links 20 at once, 400 one after
  another
  --full: 1000 of each
Run it in a network namespace of its own so that port 9222 is private, e.g.
  unshare -n sh -c 'ip link set lo up && python3 tests/e2e/deep_link_load_e2e.py \
      build/tessaline . build/e2e-artifacts --full'
The codes are made up here and never printed.
"""

import os
import secrets
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import CodeReplacer, HostSession, port_answers, wait_until  # noqa: E402

args = [a for a in sys.argv[1:] if a != "--full"]
FULL = "--full" in sys.argv[1:]
BINARY, SOURCE_DIR = args[0], args[1]
ARTIFACTS = Path(args[2]) if len(args) > 2 else None
LINKS = 1000 if FULL else 100
LARGE_BURST = 1000 if FULL else 400
AT_ONCE = 20


def process_start_time(pid):
    """When the process started, in seconds since the epoch (10 ms resolution)."""
    stat = Path("/proc/%d/stat" % pid).read_text()
    ticks = int(stat[stat.rfind(")") + 2:].split()[19])
    # /proc counts from boot; the boot time of /proc/stat is only whole seconds.
    booted = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return booted + ticks / os.sysconf("SC_CLK_TCK")


class DeepLinkBursts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = HostSession(BINARY, SOURCE_DIR)
        try:
            cls.session.prepare_complete_install()
            cls.session.start()
            if not wait_until(lambda: cls.session.requests(), 60):
                raise RuntimeError("the dashboard never got a request:\n"
                                   + cls.session.host_stderr())
            cls.replacer = CodeReplacer(cls.session)
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.replacer.stop()
        cls.session.close()

    def second_launch(self, code):
        done = subprocess.run([str(self.session.binary), "tessaline://token/" + code],
                              env=self.session.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        return done.returncode

    def env_text(self):
        try:
            return (self.session.data_dir / ".env").read_text()
        except OSError:
            return ""

    def server_starts(self):
        """How many server processes the host has started: server.log has a marker line for each
        start (it keeps its last 2,000 lines; a burst adds a few)."""
        try:
            log = (self.session.data_dir / "server.log").read_text(errors="replace")
        except OSError:
            return 0
        return sum(1 for line in log.splitlines()
                   if line.startswith("=== ") and " dashboard server start (" in line)

    def assert_settled_on(self, code, label):
        session = self.session
        stored = wait_until(lambda: "TESSALINE_TOKEN=" + code in self.env_text().splitlines(), 30)
        self.assertTrue(stored, "%s: the last code never reached .env" % label)
        stored_at = (session.data_dir / ".env").stat().st_mtime

        # One server that answers, and stays the only one for a few seconds (longer than the
        # restart's settle time and a probe cycle).
        def one_server():
            pids = session.server_pids()
            return pids if len(pids) == 1 and port_answers() else None

        steady_since = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if one_server():
                steady_since = steady_since or time.monotonic()
                if time.monotonic() - steady_since >= 3:
                    break
            else:
                steady_since = None
            time.sleep(0.1)
        pids = session.server_pids()
        self.assertEqual(len(pids), 1, "%s: %d servers left\n%s"
                         % (label, len(pids), session.host_stderr()))
        self.assertTrue(port_answers(), label + ": the server does not answer")
        # The clock of /proc is 10 ms coarse; the server must not predate the stored code.
        self.assertGreaterEqual(process_start_time(pids[0]) + 0.02, stored_at,
                                label + ": the running server started before the last code")
        stderr = session.host_stderr()
        self.assertNotIn("Server failed to start", stderr, label)
        self.assertIsNone(session.setup_window(), label + ": the setup window came forward")
        self.assertEqual(session.host.poll(), None, label + ": the host ended")

    def test_1_one_after_another(self):
        codes = ["seq%d%s" % (i, secrets.token_hex(6)) for i in range(LINKS)]
        failed = [i for i, code in enumerate(codes) if self.second_launch(code) != 0]
        self.assertEqual(failed, [], "second launches not acknowledged")
        self.assert_settled_on(codes[-1], "one after another")

    def test_2_twenty_at_once(self):
        codes = ["par%d%s" % (i, secrets.token_hex(6)) for i in range(LINKS)]
        with ThreadPoolExecutor(AT_ONCE) as pool:
            statuses = list(pool.map(self.second_launch, codes[:-1]))
        self.assertEqual([i for i, s in enumerate(statuses) if s != 0], [],
                         "second launches not acknowledged")
        self.assertEqual(self.second_launch(codes[-1]), 0)
        self.assert_settled_on(codes[-1], "20 at once")
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            self.session.screenshot(ARTIFACTS / "deep-link-load.png")

    def test_3_large_burst_starts_one_server(self):
        codes = ["big%d%s" % (i, secrets.token_hex(6)) for i in range(LARGE_BURST)]
        starts_before = self.server_starts()
        answers_before = self.replacer.answers
        failed = [i for i, code in enumerate(codes) if self.second_launch(code) != 0]
        self.assertEqual(failed, [], "second launches not acknowledged")
        label = "%d one after another" % LARGE_BURST
        self.assert_settled_on(codes[-1], label)
        # Each confirmed code restarts the server once at most (restarts asked for close together
        # are merged); the second launches themselves start none.
        confirmed = self.replacer.answers - answers_before
        self.assertGreaterEqual(confirmed, 1, label + ": no question was asked")
        started = self.server_starts() - starts_before
        self.assertTrue(1 <= started <= confirmed,
                        "%s: %d servers started for %d confirmed codes\n%s"
                        % (label, started, confirmed, self.session.host_stderr()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
