"""End-to-end checks of the dashboard windows and the server supervision, with the real host, the
real stand-in dashboard on 127.0.0.1:9222 and a data directory as a finished first run leaves it.

Usage: dashboard_windows_e2e.py TESSALINE_EXECUTABLE SOURCE_DIR [ARTIFACT_DIR]
Each test runs its own X server (with a tray host) and its own HOME and XDG folders.
"""

import os
import signal
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import HostSession, squeeze, wait_until  # noqa: E402

BINARY, SOURCE_DIR = sys.argv[1], sys.argv[2]
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None

# Where the workshop page's two target="_blank" links are drawn in a dashboard window at the top
# left of the screen (menu bar, heading, two lines, then the links), for Debian's default fonts.
RECENT_CLIENT_LINK = (59, 185)
WEBSITE_LINK = (191, 185)


class DashboardSession(unittest.TestCase):
    window_manager = False

    def setUp(self):
        self.session = HostSession(BINARY, SOURCE_DIR, self.window_manager)
        self.addCleanup(self.session.close)

    def start_and_wait_for(self, route, count=1, timeout=60):
        self.session.start()
        self.assert_eventually(lambda: self.session.requests().count(("GET", route)) >= count,
                               timeout, "no GET %s reached the dashboard" % route)

    def assert_eventually(self, condition, timeout, message):
        if not wait_until(condition, timeout):
            self.fail(message + "\nhost stderr:\n" + self.session.host_stderr())

    def dashboard_windows(self):
        """The visible dashboard windows (the tray icon shares the name, not the size)."""
        return self.session.wide_dashboard_windows()

    def click(self, point):
        self.session.xdotool("mousemove", str(point[0]), str(point[1]), "click", "1")

    def quit_and_check_nothing_is_left(self):
        self.assertEqual(self.session.quit_from_tray_and_wait(), 0, self.session.host_stderr())
        self.assert_eventually(lambda: not self.session.server_pids(), 5,
                               "a dashboard server outlived the host")


class DashboardWindowsTest(DashboardSession):
    def test_links_new_windows_and_restore_after_quit(self):
        s = self.session
        s.prepare_complete_install()
        self.start_and_wait_for("/workshop")
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 1, 20,
                               "no dashboard window appeared")
        time.sleep(1)  # let the page finish painting before clicking into it

        # A link that leaves the dashboard goes to the default browser; the window stays put.
        self.click(WEBSITE_LINK)
        self.assert_eventually(lambda: s.browser_urls() == ["https://example.org/"], 10,
                               "the outside link did not reach the default browser")
        time.sleep(0.5)
        self.assertEqual(len(self.dashboard_windows()), 1)
        self.assertEqual(s.last_route()["routes"], ["/workshop"])

        # A link to a dashboard route opens a second dashboard window (main-1) at that route.
        self.click(RECENT_CLIENT_LINK)
        self.assert_eventually(lambda: ("GET", "/clients/7") in s.requests(), 10,
                               "the dashboard link opened no window")
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 2, 10,
                               "no second dashboard window")
        self.assert_eventually(
            lambda: s.last_route()["routes"] == ["/workshop", "/clients/7"], 5,
            "the window state does not list both windows: %s" % s.last_route())
        self.assertEqual(s.browser_urls(), ["https://example.org/"])

        # Quit keeps both windows for the next start, which reopens them.
        self.quit_and_check_nothing_is_left()
        self.assertEqual(s.last_route()["routes"], ["/workshop", "/clients/7"])
        self.start_and_wait_for("/clients/7", count=2)
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 2, 20,
                               "the saved windows were not reopened")
        # The restore worker writes its summary after the last window's 200 ms pause.
        self.assert_eventually(
            lambda: "Window restore: 2/2 windows created" in (s.data_dir / "updater.log").read_text(),
            5, "no restore summary for the two windows")
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            time.sleep(1)
            s.screenshot(ARTIFACTS / "restored-dashboard-windows.png")
        self.quit_and_check_nothing_is_left()

    def test_saved_routes_and_focus_are_restored(self):
        # The invalid third route is dropped.
        s = self.session
        s.prepare_complete_install(last_route='{"focused":1,"routes":["/workshop","/clients/3",'
                                   '"//evil.example","/clients/9"]}')
        self.start_and_wait_for("/clients/9")
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 3, 20,
                               "the saved windows were not reopened")
        # Each reopened window takes the focus as it opens, so the last one would keep it; the
        # restore hands it back to the saved one, the second, and the focus bookkeeping writes
        # that down.
        self.assert_eventually(
            lambda: s.last_route() == {"focused": 1,
                                       "routes": ["/workshop", "/clients/3", "/clients/9"]}, 10,
            "the saved focus was not restored: %s" % s.last_route())


class WebProcessEndTest(DashboardSession):
    def test_windows_load_their_routes_again_when_the_web_process_ends(self):
        s = self.session
        s.prepare_complete_install(last_route='{"focused":0,"routes":["/workshop","/clients/3"]}')
        self.start_and_wait_for("/clients/3")
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 2, 20,
                               "the saved windows were not reopened")
        # With the dashboards up the setup page is freed: the one web process left is theirs.
        self.assert_eventually(lambda: len(s.web_process_pids()) == 1, 20,
                               "web processes: %s" % s.web_process_pids())
        pages = s.requests()
        os.kill(s.web_process_pids()[0], signal.SIGKILL)
        for route in ("/workshop", "/clients/3"):
            self.assert_eventually(
                lambda: s.requests().count(("GET", route)) == pages.count(("GET", route)) + 1,
                20, "the window at %s did not load its page again" % route)
        self.assertIn("ended; loading its page again", s.host_stderr())
        self.assert_eventually(lambda: len(s.web_process_pids()) == 1, 10,
                               "web processes: %s" % s.web_process_pids())
        self.assertEqual(len(self.dashboard_windows()), 2)
        self.assertEqual(s.last_route()["routes"], ["/workshop", "/clients/3"])
        # Reload (Ctrl+R) reaches the page again.
        s.press_in_page(self.dashboard_windows()[0], ["ctrl+r"])
        self.assert_eventually(
            lambda: len(s.requests()) > len(pages) + 2, 20, "Ctrl+R loaded nothing")


class SetupWindowReturnTest(DashboardSession):
    """The setup page is freed once the dashboards are up; brought back from the tray, the window
    comes on screen showing the screen it was asked for: not blank, not the first-run screen."""
    window_manager = True

    def bring_back(self, name, tray_keys, texts):
        s = self.session
        s.prepare_complete_install()
        self.start_and_wait_for("/workshop")
        self.assert_eventually(lambda: len(s.web_process_pids()) == 1, 30,
                               "the setup page was not freed: %s" % s.web_process_pids())
        s.choose_from_tray(tray_keys)
        window = wait_until(s.setup_window, 15, 0.02)
        self.assertIsNotNone(window, "the setup window did not come\n" + s.host_stderr())
        # What the practitioner sees from the first moment on is the screen asked for: not an
        # empty window while the view paints a page it loaded off screen, not another screen.
        folder = ARTIFACTS or s.root
        folder.mkdir(parents=True, exist_ok=True)
        for i in range(3):
            path = folder / ("%s-%d.png" % (name, i))
            s.screenshot(path, window)
            seen = squeeze(s.ocr(path))
            for text in texts:
                self.assertIn(squeeze(text), seen, "%s shows another screen" % path.name)

    def test_add_access_token_comes_back_on_its_form(self):
        self.bring_back("setup-back-access-code", ["Down", "Down"],
                        ["Add access token", "only the code changes"])

    def test_wizard_entry_comes_back_on_its_first_step(self):
        self.bring_back("setup-back-wizard", ["Down", "Down", "Down"],
                        ["Connect Claude Code"])


class FramedWindowsTest(DashboardSession):
    """Under a window manager, whose frames the toolkit learns only once a window is shown."""
    window_manager = True

    def test_restored_and_new_windows_keep_the_same_minimum_page(self):
        s = self.session
        s.prepare_complete_install(last_route='{"focused":0,"routes":["/workshop","/clients/3"]}')
        self.start_and_wait_for("/clients/3")
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 2, 20,
                               "the saved windows were not reopened")
        restored = self.dashboard_windows()
        time.sleep(1)
        s.press_in_page(restored[0], ["ctrl+n"])
        self.assert_eventually(lambda: len(self.dashboard_windows()) == 3, 20,
                               "New Window opened nothing")
        time.sleep(1)
        # Every window opened at a page of 1280 x 860; its minimum leaves 880 x 600 of page
        # beside the same menu bar.
        for window in self.dashboard_windows():
            width, height = s.window_size(window)
            self.assertEqual(width, 1280)
            menu_bar = height - 860
            self.assertEqual(s.minimum_size(window), (880, 600 + menu_bar),
                             "window %s (%s opened)" % (window, "restored" if window in restored
                                                        else "newly"))
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            s.screenshot(ARTIFACTS / "framed-dashboard-windows.png")


class NoOrphanServerTest(DashboardSession):
    """However the host ends, the dashboard server it started ends with it."""

    def run_and_end(self, end):
        s = self.session
        s.prepare_complete_install()
        self.start_and_wait_for("/workshop")
        servers = s.server_pids()
        self.assertTrue(servers, "no dashboard server process found")
        end()
        self.assertIsNotNone(s.wait_for_host_exit(20), "the host did not end")
        self.assert_eventually(lambda: not s.server_pids(), 5,
                               "dashboard server left running: %s" % s.server_pids())

    def test_quit(self):
        self.run_and_end(self.session.quit_from_tray)
        self.assertEqual(self.session.host.returncode, 0)

    def test_sigterm(self):
        self.run_and_end(lambda: os.kill(self.session.host.pid, signal.SIGTERM))

    def test_sigkill(self):
        self.run_and_end(lambda: os.kill(self.session.host.pid, signal.SIGKILL))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
