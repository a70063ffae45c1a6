#!/usr/bin/env python3
"""The real host under Xvfb, on a finished install, around the data folder and access codes:

- the web views keep their storage in the data folder: the workshop page writes local storage,
  and after Quit the file that holds it lies under <data folder>/web-data/storage, owner-only,
  while nothing was written to WebKit's own folders under the XDG data and cache folders;
- the Help menu of a dashboard window, driven by keyboard: "Open data folder" and "Open logs
  folder" hand the data folder to the desktop's opener (a stand-in xdg-open on PATH records
  what it was given), "About Tessaline" shows the version, the build and the data folder;
- a link with a different access code asks first: the question names both codes by kind and last
  four characters, "Keep" (the default, Return) leaves .env byte for byte, "Replace" stores the
  code and restarts the server; a link with the stored code asks nothing and writes nothing.

Screenshots go to the artifact folder.

Usage: in_app_e2e.py <tessaline executable> <source dir> [artifact dir]
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import HostSession, port_answers, wait_until  # noqa: E402

BINARY, SOURCE_DIR = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None
VERSION = json.loads((SOURCE_DIR / "config" / "app.json").read_text())["version"]
QUESTION_TITLE = "Replace access code?"


class InApp(unittest.TestCase):
    def setUp(self):
        self.session = HostSession(BINARY, SOURCE_DIR, window_manager=True)
        self.addCleanup(self.session.close)

    def assert_eventually(self, condition, timeout, message):
        if not wait_until(condition, timeout, interval=0.2):
            self.fail(message + "\nhost stderr:\n" + self.session.host_stderr())

    def keep(self, path, name):
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            shutil.copy(path, ARTIFACTS / name)

    def start_with_dashboard(self, env_text=None):
        s = self.session
        s.prepare_complete_install()
        if env_text is not None:
            (s.data_dir / ".env").write_text(env_text)
        s.start()
        # The window on screen at its size (not the toolkit's small one it starts as).
        windows = wait_until(lambda: [w for w in s.dashboard_windows()
                                      if s.window_size(w)[0] > 400], 90, 0.2)
        self.assertTrue(windows, "no dashboard window\n" + s.host_stderr())
        self.assert_eventually(lambda: ("GET", "/workshop") in s.requests(), 60,
                               "the workshop page was not loaded")
        return windows[0]

    def second_launch(self, *args):
        done = subprocess.run([str(self.session.binary), *args], env=self.session.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def quit(self):
        status = self.session.quit_from_tray_and_wait()
        self.assertEqual(status, 0, "the host did not quit\n" + self.session.host_stderr())

    # ----- web storage -----

    def test_web_storage_lives_in_the_data_folder(self):
        s = self.session
        self.start_with_dashboard()
        # WebKit writes local storage to disk a moment after the page sets it, at the latest
        # when the host ends.
        time.sleep(2)
        self.quit()
        storage = s.data_dir / "web-data" / "storage"
        holders = [p for p in storage.rglob("*") if p.is_file() and (
            b"workshop-visits" in p.read_bytes()
            or "workshop-visits".encode("utf-16-le") in p.read_bytes())]
        self.assertTrue(holders, "no file under %s holds the page's local storage; found: %s"
                        % (storage, sorted(str(p.relative_to(storage)) for p in storage.rglob("*"))))
        for folder in ("web-data", "web-data/storage", "web-data/cache"):
            self.assertEqual((s.data_dir / folder).stat().st_mode & 0o777, 0o700, folder)
        # WebKit's own folders for a program of this name stayed untouched.
        for outside in (s.data_home / "tessaline", s.root / "cache" / "tessaline",
                        s.home / ".local" / "share" / "tessaline", s.home / ".cache" / "tessaline"):
            self.assertFalse(outside.exists(), "%s was written" % outside)

    # ----- the Help menu -----

    def choose_help_item(self, window, downs):
        """Opens the menu bar of `window` with a click on its first submenu, "Tessaline", at the
        window's top left, goes left from there to the last one, Help, and chooses the item
        `downs` steps down from its top."""
        s = self.session
        s.xdotool("windowactivate", "--sync", window, check=False)
        time.sleep(0.3)
        s.xdotool("mousemove", "--window", window, "24", "10", "click", "1")
        self.assertTrue(wait_until(s.tray_menu_window, 10), "the menu bar did not open")
        time.sleep(0.3)
        s.xdotool("key", "Left")
        time.sleep(0.3)
        for _ in range(downs):
            s.xdotool("key", "Down")
            time.sleep(0.2)
        path = s.root / "help-menu-chosen.png"
        s.screenshot(path)
        self.keep(path, "in-app-help-menu-%d.png" % downs)
        s.xdotool("key", "Return")

    def test_help_menu_opens_the_folders_and_shows_about(self):
        s = self.session
        window = self.start_with_dashboard()
        self.choose_help_item(window, 1)
        self.assert_eventually(lambda: s.browser_urls(), 10, "Open data folder opened nothing")
        self.assertEqual(s.browser_urls(), [str(s.data_dir)])

        self.choose_help_item(window, 2)
        self.assert_eventually(lambda: len(s.browser_urls()) == 2, 10,
                               "Open logs folder opened nothing")
        self.assertEqual(s.browser_urls()[1], str(s.data_dir))
        self.assertTrue((s.data_dir / "server.log").exists(), "the logs are not where it points")

        self.choose_help_item(window, 3)
        about = wait_until(lambda: s.window_title_ids("About Tessaline"), 10, 0.2)
        self.assertTrue(about, "the About dialog did not appear")
        path = s.root / "about.png"
        self.assertTrue(s.shows(path, ["Tessaline", VERSION, "Build", "Data folder", "Logs"],
                                about[0]), s.visible_text(path, about[0]))
        self.keep(path, "in-app-about.png")
        text = s.visible_text(path, about[0])
        self.assertIn("com.tessaline.desktop", text.replace(" ", ""))

    # ----- a changed access code -----

    def question(self):
        ids = self.session.window_title_ids("^" + QUESTION_TITLE.replace("?", "[?]") + "$")
        return ids[0] if ids else None

    def env_bytes(self):
        return (self.session.data_dir / ".env").read_bytes()

    def test_a_different_code_is_confirmed_first(self):
        s = self.session
        stored = ("# credentials\nTESSALINE_TOKEN=tok-first-1234\r\nANTHROPIC_API_KEY=\n"
                  "OPENAI_API_KEY=\nLOG_LEVEL=info")
        self.start_with_dashboard(stored)
        before = self.env_bytes()
        servers = set(s.server_pids())
        self.assertTrue(servers)

        # The same code: no question, nothing written.
        self.second_launch("tessaline://token/tok-first-1234")
        self.assert_eventually(lambda: "already saved" in s.host_stderr(), 10,
                               "the link with the stored code was not recognised")
        self.assertIsNone(self.question())
        self.assertEqual(self.env_bytes(), before)

        # A different code: the question, and Keep (the default) changes nothing.
        self.second_launch("tessaline://token/sk-ant-api03-new-code-9876")
        dialog = wait_until(self.question, 20, 0.2)
        self.assertTrue(dialog, "no question for a different code\n" + s.host_stderr())
        path = s.root / "question.png"
        self.assertTrue(s.shows(path, ["Tessaline access token ending in 1234",
                                       "Anthropic API key ending in 9876", "Replace", "Keep"],
                                dialog), s.visible_text(path, dialog))
        self.keep(path, "in-app-replace-question.png")
        self.assertNotIn("new-code", s.visible_text(path, dialog))
        self.assertEqual(self.env_bytes(), before, "written before the answer")
        s.xdotool("windowactivate", "--sync", dialog, check=False)
        s.xdotool("windowfocus", "--sync", dialog)
        s.xdotool("key", "Return")
        self.assert_eventually(lambda: self.question() is None, 10, "Keep did not close it")
        time.sleep(2)
        self.assertEqual(self.env_bytes(), before, "Keep changed .env")
        self.assertEqual(set(s.server_pids()), servers, "Keep restarted the server")

        # Again, and Replace: stored, provider switched, the server restarted.
        self.second_launch("tessaline://token/sk-ant-api03-new-code-9876")
        dialog = wait_until(self.question, 20, 0.2)
        self.assertTrue(dialog, "no question the second time")
        s.xdotool("windowactivate", "--sync", dialog, check=False)
        s.xdotool("windowfocus", "--sync", dialog)
        s.xdotool("key", "Tab", "space")
        self.assert_eventually(
            lambda: b"\nANTHROPIC_API_KEY=sk-ant-api03-new-code-9876\n" in self.env_bytes(), 20,
            "Replace did not store the code")
        self.assertIn(b"TESSALINE_TOKEN=\r\n", self.env_bytes())
        self.assertIn(b"# credentials\n", self.env_bytes())
        self.assert_eventually(
            lambda: port_answers() and s.server_pids() and not set(s.server_pids()) & servers,
            90, "the server was not restarted")
        self.assertIsNone(self.question())
        path = s.root / "after-replace.png"
        s.screenshot(path)
        self.keep(path, "in-app-after-replace.png")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
