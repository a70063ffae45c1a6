#!/usr/bin/env python3
"""The error screens of the real host under Xvfb, with what went wrong in the logs: a stand-in
dashboard that stops with a message of its own, and a first run whose uv cannot provide Python.
"Show details" opens the log's last lines and "Open logs folder" hands the data folder to the
desktop's opener (a stand-in xdg-open on PATH records what it was given).

Usage: logs_e2e.py <tessaline executable> <source dir> [artifact dir]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import HostSession, wait_until  # noqa: E402

BINARY, SOURCE_DIR = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None

# A uv that cannot provide Python, in uv's own words.
NO_PYTHON_UV = """#!/bin/sh
if [ "$1" = python ]; then
    echo "error: No download found for request: cpython-3.12-linux-x86_64-gnu" >&2
    exit 2
fi
exec '{real_uv}' "$@"
"""


def image_bytes(path):
    """The pixels of a PNG as raw RGB bytes (ImageMagick), to tell two screenshots apart."""
    return subprocess.run(["convert", str(path), "rgb:-"], check=True,
                          capture_output=True).stdout


class ErrorScreens(unittest.TestCase):
    def make_session(self, uv_script=None):
        stage = Path(tempfile.mkdtemp(prefix="tessaline-logs-"))
        self.addCleanup(shutil.rmtree, stage, True)
        executable = stage / "tessaline"
        try:
            os.link(BINARY, executable)
        except OSError:
            shutil.copy2(BINARY, executable)
        (stage / "libtessaline_host.so").symlink_to(BINARY.parent / "libtessaline_host.so")
        (stage / "resources").symlink_to(BINARY.parent / "resources")
        uv = stage / "uv"
        if uv_script is None:
            uv.symlink_to(BINARY.parent / "uv")
        else:
            uv.write_text(uv_script.format(real_uv=BINARY.parent / "uv"))
            uv.chmod(0o755)
        session = HostSession(executable, SOURCE_DIR)
        self.addCleanup(session.close)
        return session

    def assert_eventually(self, session, condition, timeout, message):
        if not wait_until(condition, timeout, interval=0.2):
            self.fail(message + "\nhost stderr:\n" + session.host_stderr())

    def setup_window(self, session):
        out = session.xdotool("search", "--onlyvisible", "--classname", "tessaline", check=False)
        for window in out.split():
            name = subprocess.run(["xprop", "-id", window, "_NET_WM_NAME"], env=session.env,
                                  capture_output=True, text=True).stdout
            if '"Tessaline — Setup"' in name:
                return window
        return None

    def press(self, session, window, *keys):
        session.xdotool("windowfocus", "--sync", window)
        for key in keys:
            session.xdotool("key", "--clearmodifiers", key)
            time.sleep(0.3)

    def details_and_folder(self, session, window, name, tabs_to_details):
        """Opens the details by keyboard, checks the screen changed, then opens the folder."""
        before = session.root / (name + ".png")
        after = session.root / (name + "-details.png")
        session.screenshot(before, window)
        self.press(session, window, *(["Tab"] * tabs_to_details), "Return")
        time.sleep(1.5)
        session.screenshot(after, window)
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            shutil.copy(before, ARTIFACTS / before.name)
            shutil.copy(after, ARTIFACTS / after.name)
        self.assertNotEqual(image_bytes(before), image_bytes(after),
                            "the details did not open")
        # The next stop is "Open logs folder".
        self.press(session, window, "Tab", "Return")
        self.assert_eventually(session, lambda: session.browser_urls(), 10,
                               "the desktop was not asked to open anything")
        time.sleep(0.5)
        self.assertEqual(session.browser_urls(), [str(session.data_dir)])

    def test_server_error_screen_details_and_logs_folder(self):
        session = self.make_session()
        session.prepare_complete_install()
        # The stand-in dashboard refuses a port that is not a number, with a message of its own.
        session.env["DASHBOARD_PORT"] = "not-a-port"
        session.start()
        self.assert_eventually(session, lambda: self.setup_window(session), 60,
                               "the server-error screen did not come up")
        self.assert_eventually(
            session, lambda: "Server failed to start" in session.host_stderr(), 60,
            "the launch did not give up")
        time.sleep(1.5)
        log = (session.data_dir / "server.log").read_text()
        self.assertEqual(log.count(" dashboard server start (attempt "), 3)
        self.assertIn("DASHBOARD_PORT must be a port number, not 'not-a-port'", log)
        self.assertEqual(os.stat(session.data_dir / "server.log").st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(session.data_dir).st_mode & 0o777, 0o700)
        # Tab order on the screen: "Try again", "Show details", "Open logs folder".
        self.details_and_folder(session, self.setup_window(session), "server-error", 2)

    def test_setup_error_names_the_step_with_details_and_logs_folder(self):
        session = self.make_session(NO_PYTHON_UV)
        session.start()
        self.assert_eventually(session, lambda: self.setup_window(session), 30,
                               "the setup window did not appear")
        # Three attempts, 3 s and 6 s apart.
        self.assert_eventually(
            session, lambda: "failed (attempt 3/3)" in session.host_stderr(), 60,
            "the Python step was not given up")
        time.sleep(1.5)
        log = (session.data_dir / "setup.log").read_text()
        self.assertEqual(log.count(" uv python install 3.12 ==="), 3)
        self.assertIn("No download found for request", log)
        self.assertEqual(os.stat(session.data_dir / "setup.log").st_mode & 0o777, 0o600)
        # Tab order under the error line: "Try again", "Show details", "Open logs folder".
        self.details_and_folder(session, self.setup_window(session), "setup-error", 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
