"""End-to-end checks of the dashboard server's supervision in the real host, with the stand-in
dashboard on 127.0.0.1:9222: a server killed after start, one that keeps ending, another program
on the port, the dashboards' web process ending twice, and an access code from a deep link. The
dashboard windows must never be left on a page of the server before.

Usage: supervision_e2e.py TESSALINE_EXECUTABLE SOURCE_DIR [ARTIFACT_DIR]
Run it where port 9222 is free, e.g. in a network namespace of its own:
  unshare -n sh -c 'ip link set lo up && python3 tests/e2e/supervision_e2e.py build/tessaline .'
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import HostSession, squeeze, wait_until  # noqa: E402

BINARY, SOURCE_DIR = sys.argv[1], sys.argv[2]
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None

ROUTES = ["/workshop", "/clients/3"]
RESTARTING = "The dashboard stopped. Tessaline is starting it again"


class Supervision(unittest.TestCase):
    def setUp(self):
        self.session = HostSession(BINARY, SOURCE_DIR, window_manager=True)
        self.addCleanup(self.session.close)

    def assert_eventually(self, condition, timeout, message, interval=0.05):
        if not wait_until(condition, timeout, interval):
            self.fail(message + "\nhost stderr:\n" + self.session.host_stderr()[-4000:])

    def dashboard_windows(self):
        return self.session.wide_dashboard_windows()

    def start_with_two_windows(self):
        s = self.session
        s.prepare_complete_install(
            last_route='{"focused":0,"routes":["%s","%s"]}' % tuple(ROUTES))
        s.start()
        self.assert_eventually(lambda: all(("GET", r) in s.requests() for r in ROUTES), 60,
                               "the saved windows did not load their routes")
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 2, 20,
                               "the two dashboard windows did not come up")
        time.sleep(1)  # the restore writes its summary and the pages paint

    def loads(self):
        requests = self.session.requests()
        return {route: requests.count(("GET", route)) for route in ROUTES}

    def server_pid(self):
        pids = self.session.server_pids()
        return pids[0] if len(pids) == 1 else None

    def save(self, path, name):
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            shutil.copy(path, ARTIFACTS / name)

    def shot(self, window, name):
        """A screenshot of the window raised above the others (they overlap), kept."""
        self.session.xdotool("windowactivate", "--sync", window, check=False)
        time.sleep(0.3)
        path = self.session.root / (name + ".png")
        self.session.screenshot(path, window)
        self.save(path, path.name)
        return path

    def window_shows(self, window, texts, name):
        return all(squeeze(t) in squeeze(self.session.ocr(self.shot(window, name))) for t in texts)

    def windows_show(self, texts, name):
        """Whether every dashboard window shows all of texts (OCR); the screenshots are kept."""
        windows = self.dashboard_windows()
        return bool(windows) and all(self.window_shows(w, texts, "%s-%d" % (name, n))
                                     for n, w in enumerate(windows))

    def workshop_window(self):
        """The dashboard window at /workshop, told by its access-code line (the other one shows
        a plain page, whose links name the workshop too)."""
        for number, window in enumerate(self.dashboard_windows()):
            if "accesscode" in squeeze(self.session.ocr(self.shot(window, "find-%d" % number))):
                return window
        return None

    def routes_load_again(self, before, why):
        self.assert_eventually(
            lambda: all(self.loads()[r] >= before[r] + 1 for r in ROUTES), 30,
            "not every window loaded its route again after %s: %s, before %s"
            % (why, self.loads(), before))
        self.assertEqual(self.session.last_route()["routes"], ROUTES)

    def slow_next_starts(self, seconds):
        """From now on the environment's interpreter waits before it starts the server, so that
        the notice stays on screen long enough for a picture of it."""
        python = self.session.data_dir / "venv" / "bin" / "python"
        python.unlink()
        python.write_text('#!/bin/sh\nsleep %d\nexec "$(dirname "$0")/python3" "$@"\n' % seconds)
        python.chmod(0o755)

    def kill_server(self):
        pid = self.server_pid()
        self.assertIsNotNone(pid, "no one server to kill: %s" % self.session.server_pids())
        os.kill(pid, signal.SIGKILL)
        return pid, time.monotonic()

    def setup_window(self, timeout=30):
        window = wait_until(self.session.setup_window, timeout, 0.2)
        self.assertIsNotNone(window, "the setup window did not come forward\n"
                             + self.session.host_stderr()[-4000:])
        return window

    def click_text(self, window, text):
        path = self.session.root / "click.png"
        box = wait_until(lambda: self.session.text_box(path, text, window), 10, 0.5)
        if box is None and text == "Try again":
            # OCR now and then misses the button's light-on-dark label; it is the screen's first
            # stop for the keyboard.
            self.session.xdotool("windowactivate", "--sync", window, check=False)
            for key in ("Tab", "Return"):
                self.session.xdotool("key", "--clearmodifiers", key)
                time.sleep(0.3)
            return
        self.assertIsNotNone(box, "no %r on the screen" % text)
        x, y, width, height = box
        self.session.xdotool("mousemove", "--window", window, str(x + width // 2),
                             str(y + height // 2), "click", "1")

    # ----- the tests -----

    def test_1_killed_server_shows_the_notice_and_comes_back_at_each_route(self):
        s = self.session
        self.start_with_two_windows()
        # One above the other, so that one picture of the screen shows both pages' middles.
        windows = self.dashboard_windows()
        s.xdotool("windowmove", "--sync", windows[0], "0", "0", check=False)
        s.xdotool("windowmove", "--sync", windows[1], "0", "620", check=False)
        time.sleep(0.5)
        self.slow_next_starts(4)
        before = self.loads()
        old, killed = self.kill_server()
        # The windows are told within a second of the end, and then show the notice.
        told = "the dashboard windows say why the dashboard is not there (restarting)"
        self.assert_eventually(lambda: told in s.host_stderr(), 5, "the windows were not told",
                               interval=0.01)
        self.assertLess(time.monotonic() - killed, 1.0, "the windows were told too late")
        # The picture is taken a second after the end (the next start waits 4 s more here).
        time.sleep(max(0.0, killed + 0.95 - time.monotonic()))
        path = s.root / "notice-restarting-screen.png"
        s.screenshot(path)
        self.save(path, path.name)
        self.assertGreaterEqual(squeeze(s.ocr(path)).count(squeeze(RESTARTING)), 2,
                                "not both windows show the notice")
        self.assertIn("The dashboard server stopped (signal: 9); starting it again in 1 s.",
                      s.host_stderr())
        self.routes_load_again(before, "the restart")
        self.assertNotEqual(self.server_pid(), old)
        self.assertTrue(self.windows_show(["Help"], "dashboard-again"),
                        "a window is not on the dashboard again")

    def test_2_three_ends_give_the_server_error_screen_and_try_again_brings_it_back(self):
        s = self.session
        self.start_with_two_windows()
        for end in (1, 2, 3):
            before = self.loads()
            old, _ = self.kill_server()
            if end < 3:
                self.routes_load_again(before, "end %d" % end)
                self.assert_eventually(lambda: self.server_pid() not in (None, old), 20,
                                       "no new server after end %d" % end)
        window = self.setup_window()
        error = "the server stopped 3 times within 5 minutes (signal: 9)"
        self.assertIn("Server failed to start: " + error, s.host_stderr())
        self.assert_eventually(
            lambda: self.window_shows(window, ["Tessaline couldn't start", "stopped 3 times within 5"],
                                      "server-error-gave-up"), 30,
            "the server-error screen is not up", interval=0.5)
        self.assertTrue(self.windows_show(["The dashboard keeps stopping"], "notice-gave-up"),
                        "a dashboard window does not say that the dashboard keeps stopping")
        self.assertIsNone(self.server_pid())
        before = self.loads()
        self.click_text(window, "Try again")
        self.routes_load_again(before, "Try again")
        self.assert_eventually(lambda: not s.setup_window(), 20, "the setup window stayed")

    def test_3_another_program_on_the_port_is_named_and_try_again_works_once_it_is_gone(self):
        s = self.session
        s.prepare_complete_install()
        holder = subprocess.Popen(
            [sys.executable, "-c", "import socket, time\n"
             "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('127.0.0.1', 9222)); s.listen(16)\n"
             "while True: s.accept()[0].close()\n"])
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        def taken():
            try:
                socket.create_connection(("127.0.0.1", 9222), 1).close()
                return True
            except OSError:
                return False

        self.assertTrue(wait_until(taken, 10))
        # HostSession.start waits for a free port; this test wants it taken.
        with open(s.stderr_path, "ab") as stderr:
            s.host = subprocess.Popen([str(s.binary)], env=s.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=stderr, cwd=s.root)
        window = self.setup_window(60)
        text = "Another program is using port 9222 (python3, process %d)." % holder.pid
        self.assert_eventually(lambda: text in s.host_stderr(), 10, "the owner is not named")
        name = Path(sys.executable).name
        if name != "python3":
            text = text.replace("python3", name[:15])
        self.assert_eventually(
            lambda: self.window_shows(window, ["Another program is using port 9222"],
                                      "server-error-port-taken"), 30,
            "the port's owner is not named", interval=0.5)
        self.assertFalse(self.dashboard_windows())
        self.assertFalse(s.server_pids(), "our server was left running")
        holder.kill()
        holder.wait()
        self.click_text(window, "Try again")
        self.assert_eventually(lambda: ("GET", "/workshop") in s.requests(), 60,
                               "Try again did not bring the dashboard")

    def test_4_web_process_ending_twice_shows_the_notice_instead_of_looping(self):
        s = self.session
        self.start_with_two_windows()
        self.assert_eventually(lambda: len(s.web_process_pids()) == 1, 30,
                               "web processes: %s" % s.web_process_pids())
        before = self.loads()
        os.kill(s.web_process_pids()[0], signal.SIGKILL)
        self.routes_load_again(before, "the web process ended")
        self.assert_eventually(lambda: len(s.web_process_pids()) == 1, 20,
                               "web processes: %s" % s.web_process_pids())
        time.sleep(1)
        os.kill(s.web_process_pids()[0], signal.SIGKILL)
        self.assert_eventually(
            lambda: self.windows_show(["This page stopped working"], "notice-page-ended"), 20,
            "the windows do not say that the page stopped working", interval=0.5)

    def test_5_a_code_from_a_deep_link_leaves_no_window_on_the_old_page(self):
        s = self.session
        self.start_with_two_windows()
        workshop = self.workshop_window()
        self.assertIsNotNone(workshop)
        self.assertTrue(self.window_shows(workshop, ["Access code: not set"], "before-code"))
        before = self.loads()
        done = subprocess.run([str(s.binary), "tessaline://token/sk-ant-e2e-supervision-4242"],
                              env=s.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30)
        self.assertEqual(done.returncode, 0)
        self.routes_load_again(before, "the access code's restart")
        self.assert_eventually(
            lambda: self.window_shows(workshop, ["Access code: set"], "after-code"), 20,
            "the workshop window still shows the old page", interval=0.5)


if __name__ == "__main__":
    # Test names after the three arguments pick tests ("Supervision.test_1...").
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
