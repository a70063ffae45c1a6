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
        found = []
        for window in self.session.dashboard_windows():
            geometry = self.session.xdotool("getwindowgeometry", "--shell", window, check=False)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(values.get("WIDTH", "0")) >= 800:
                found.append(window)
        return found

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

    def windows_show(self, texts, name):
        """Whether every dashboard window shows all of texts (OCR); the screenshots are kept."""
        for number, window in enumerate(self.dashboard_windows()):
            path = self.session.root / ("%s-%d.png" % (name, number))
            if not self.session.shows(path, texts, window):
                self.save(path, path.name)
                return False
            self.save(path, path.name)
        return True

    def routes_load_again(self, before, why):
        self.assert_eventually(
            lambda: all(self.loads()[r] >= before[r] + 1 for r in ROUTES), 30,
            "not every window loaded its route again after %s: %s, before %s"
            % (why, self.loads(), before))
        self.assertEqual(self.session.last_route()["routes"], ROUTES)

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
        self.assertIsNotNone(box, "no %r on the screen" % text)
        x, y, width, height = box
        self.session.xdotool("mousemove", "--window", window, str(x + width // 2),
                             str(y + height // 2), "click", "1")

    # ----- the tests -----

    def test_1_killed_server_shows_the_notice_and_comes_back_at_each_route(self):
        s = self.session
        self.start_with_two_windows()
        before = self.loads()
        old, killed = self.kill_server()
        # The notice is on screen in every window within a second of the end.
        time.sleep(0.8)
        shots = []
        for number, window in enumerate(self.dashboard_windows()):
            path = s.root / ("notice-restarting-%d.png" % number)
            s.screenshot(path, window)
            shots.append(path)
        taken = time.monotonic() - killed
        self.assertLess(taken, 1.0, "the screenshots took too long to tell")
        self.assertEqual(len(shots), 2)
        for path in shots:
            self.save(path, path.name)
            self.assertIn(squeeze(RESTARTING), squeeze(s.ocr(path)), "no notice in %s" % path)
        self.assertIn("The dashboard server stopped (signal: 9); starting it again in 1 s.",
                      s.host_stderr())
        self.routes_load_again(before, "the restart")
        self.assertNotEqual(self.server_pid(), old)
        self.assertTrue(self.windows_show(["Access code"], "dashboard-again"),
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
        path = s.root / "server-error-gave-up.png"
        self.assert_eventually(lambda: s.shows(path, ["Tessaline couldn't start", error, "Try again"],
                                               window), 20, "the server-error screen is not up",
                               interval=0.5)
        self.save(path, path.name)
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
        self.assertTrue(wait_until(lambda: socket.create_connection(("127.0.0.1", 9222), 1), 10))
        # HostSession.start waits for a free port; this test wants it taken.
        with open(s.stderr_path, "ab") as stderr:
            s.host = subprocess.Popen([str(s.binary)], env=s.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=stderr, cwd=s.root)
        window = self.setup_window(60)
        text = "Another program is using port 9222 (python3, process %d)." % holder.pid
        name = Path(sys.executable).name
        if name != "python3":
            text = text.replace("python3", name[:15])
        path = s.root / "server-error-port-taken.png"
        self.assert_eventually(lambda: s.shows(path, [text, "Try again"], window), 30,
                               "the port's owner is not named", interval=0.5)
        self.save(path, path.name)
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
            lambda: self.windows_show(["This page stopped working", "Load the page again"],
                                      "notice-page-ended"), 20,
            "the windows do not say that the page stopped working", interval=0.5)

    def test_5_a_code_from_a_deep_link_leaves_no_window_on_the_old_page(self):
        s = self.session
        self.start_with_two_windows()
        self.assertTrue(self.windows_show(["Access code: not set"], "before-code"))
        before = self.loads()
        done = subprocess.run([str(s.binary), "tessaline://token/sk-ant-e2e-supervision-4242"],
                              env=s.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30)
        self.assertEqual(done.returncode, 0)
        self.routes_load_again(before, "the access code's restart")
        self.assert_eventually(lambda: self.windows_show(["Access code: set"], "after-code"), 20,
                               "a window still shows the old page", interval=0.5)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
