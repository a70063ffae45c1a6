"""Flows of a running host, each from a fresh HOME and data folder: access codes by deep link,
the dashboard windows brought back after Quit, the Claude Code wizard from the tray, a second
start while the host runs, and a HOME whose path has spaces and non-ASCII letters in it.

Usage: running_host_flows.py TESSALINE_EXECUTABLE SOURCE_DIR ARTIFACT_DIR [unittest options]
Screenshots: flowNN-*.png in ARTIFACT_DIR.
"""

import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

from flow_case import ARTIFACTS, BINARY, FlowCase, main, squeeze, wait_until
from host_session import port_answers
# The wizard's enabled buttons are found by their fill colour (disabled ones are paler).
from claude_wizard_e2e import bottom_row, dark_buttons

PRACTITIONER = ("Ann Example", "Calm Rooms", "ann@example.org")

# A stand-in for Claude Code: answers what the wizard runs (its version, its sign-in state, the
# validation prompt) and writes down every call.
FAKE_CLAUDE = """#!/bin/sh
printf '%s\\n' "$*" >> '{log}'
case "$1" in
  --version) echo '2.1.347 (Claude Code)' ;;
  auth) [ "$2" = status ] && echo '{{"loggedIn": true}}' ;;
  -p) echo 'Tessaline wiring works.' ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac
"""


class RunningHostFlows(FlowCase):
    # ----- what the practitioner sees -----

    def wait_for_dashboards(self, count, timeout=90):
        self.assert_eventually(
            lambda: len(self.dashboard_windows()) == count, timeout,
            "expected %d dashboard windows, see %d" % (count, len(self.dashboard_windows())))
        return self.dashboard_windows()

    def active_window(self):
        return self.session.xdotool("getactivewindow", check=False).strip()

    def minimise(self, window):
        """Minimises the window and waits until it is off screen. Just after a start the host
        may still be handing the focus to the window it restored, which shows it again, so the
        minimise is made again until it holds."""
        def off_screen():
            if window not in self.dashboard_windows():
                return True
            self.session.xdotool("windowminimize", window, check=False)
            return False

        if not wait_until(off_screen, 20, 1.0):
            self.fail("the dashboard window was not minimised")

    def shown_and_active(self, window):
        """A condition: the window is on screen (mapped, not minimised) and has the focus."""
        return lambda: window in self.dashboard_windows() and self.active_window() == window

    def words(self, window):
        """The words OCR reads in a screenshot of the window: (text, x, y, width, height) with
        x and y relative to the window."""
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "shot.png"
            self.session.screenshot(path, window)
            out = subprocess.run(["tesseract", str(path), "stdout", "tsv"], capture_output=True,
                                 text=True).stdout
        found = []
        for line in out.splitlines()[1:]:
            fields = line.split("\t")
            if len(fields) == 12 and fields[11].strip():
                found.append((fields[11].strip(),) + tuple(int(v) for v in fields[6:10]))
        return found

    def click_word(self, window, word, pick=min):
        """Clicks the word where the screen shows it in the window (pick chooses among several
        by their top edge)."""
        spots = wait_until(lambda: [w for w in self.words(window) if squeeze(w[0]) == squeeze(word)],
                           20, 0.5)
        self.assertTrue(spots, "the window does not show %r" % word)
        _, x, y, width, height = pick(spots, key=lambda w: w[2])
        self.session.xdotool("mousemove", "--window", window, str(x + width // 2),
                             str(y + height // 2), "click", "1")

    def page_shown(self, window):
        """What OCR reads in the window, letters and digits only."""
        with tempfile.TemporaryDirectory() as scratch:
            return squeeze(self.session.visible_text(Path(scratch) / "shot.png", window))

    # ----- doing things -----

    def start_complete_install(self, name="Ann Example", last_route=None):
        s = self.session
        s.prepare_complete_install(last_route)
        config = s.data_dir / "config.yaml"
        config.write_text(config.read_text().replace('name: ""', 'name: "%s"' % name, 1))
        s.start()

    def wait_for_restore(self, count, timeout=90):
        windows = self.wait_for_dashboards(count, timeout)
        self.assert_eventually(
            lambda: "Window restore: %d/%d windows created" % (count, count) in self.session.host_stderr(),
            30, "the window restore did not finish")
        return windows

    def second_launch(self, *args):
        done = subprocess.run([str(self.session.binary), *args], env=self.session.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def host_pids(self):
        """Live host processes of this session (the program, found by its HOME), without the
        keepers of its children, which are forks of it under a name of their own."""
        def is_keeper(pid):
            try:
                return Path("/proc/%d/comm" % pid).read_text().strip() == "tessaline-keep"
            except OSError:
                return False
        return sorted(pid for pid in self.session.session_pids(BINARY.name) if not is_keeper(pid))

    def read(self, name):
        try:
            return (self.session.data_dir / name).read_text()
        except OSError:
            return None

    def fill_practice_form_and_save(self, window, details=PRACTITIONER):
        """Types name, practice and e-mail into the form (the name field has the focus) and
        presses Return in the e-mail field, leaving the access-code field as it is."""
        s = self.session
        s.xdotool("windowactivate", "--sync", window, check=False)
        s.xdotool("windowfocus", "--sync", window)
        for text in details:
            s.xdotool("type", "--delay", "20", text)
            s.xdotool("key", "Tab")
        s.xdotool("key", "shift+Tab", "Return")

    def keyboard_with(self, letters):
        """Puts the letters on free keys of the keyboard map, as a keyboard layout with them
        would. (xdotool would otherwise map a spare key for each such letter as it types it, and
        on a loaded machine a letter is now and then typed before the page sees the new map.)"""
        s = self.session
        table = subprocess.run(["xmodmap", "-pke"], env=s.env, capture_output=True,
                               text=True, check=True).stdout
        free = [line.split()[1] for line in table.splitlines()
                if line.startswith("keycode") and line.strip().endswith("=")
                and int(line.split()[1]) > 8]
        self.assertGreaterEqual(len(free), len(letters), "too few free keys")
        for keycode, letter in zip(free, letters):
            subprocess.run(["xmodmap", "-e", "keycode %s = U%04X" % (keycode, ord(letter))],
                           env=s.env, check=True)
        time.sleep(0.5)

    def quit(self, button="1"):
        self.assertEqual(self.session.quit_from_tray_and_wait(button=button), 0,
                         self.session.host_stderr())
        self.assert_eventually(lambda: not self.session.server_pids(), 10,
                               "a dashboard server outlived the host")

    def close_window(self, window):
        """Closes a dashboard window with the window manager's Alt+F4."""
        s = self.session
        s.xdotool("windowactivate", "--sync", window, check=False)
        self.assert_eventually(lambda: self.active_window() == window, 10, "window not active")
        s.xdotool("key", "alt+F4")
        self.assert_eventually(lambda: window not in self.dashboard_windows(), 10,
                               "Alt+F4 did not close the dashboard window")

    # ----- 5: access codes by deep link -----

    def test_05_deep_links(self):
        s = self.session
        # A first run: a code by link waits in the practice form, nothing is written.
        s.start()
        setup = wait_until(s.setup_window, 60, 0.2)
        self.assertIsNotNone(setup, "the setup window did not appear")
        self.second_launch("tessaline://token/tok-flow-five")
        self.assertNotIn("tok-flow-five", self.read(".env") or "")
        self.assert_screen_shows("flow05-form-with-code",
                                 ["Your practice", "Your full name", "tok-flow-five"],
                                 s.setup_window(), timeout=180)
        self.assertNotIn("tok-flow-five", self.read(".env") or "")
        self.assertFalse((s.data_dir / "setup_complete").exists())

        self.fill_practice_form_and_save(s.setup_window())
        self.assert_eventually(lambda: self.read("setup_complete") == "1", 30,
                               "the practice form was not saved")
        self.assertIn("\nTESSALINE_TOKEN=tok-flow-five\n", self.read(".env"))
        window = self.wait_for_restore(1)[0]
        self.assert_screen_shows("flow05-dashboard", ["Workshop", "Ann Example", "Access code: set"],
                                 window)
        self.assertIsNone(s.setup_window(), "the setup window stayed")
        first_servers = set(s.server_pids())
        self.assertTrue(first_servers)

        # While running: stored, the provider switched, the server restarted, the window back.
        self.minimise(window)
        self.second_launch("tessaline://token/sk-ant-flow-five-key")
        # It would replace the code saved with the form: the host asks first.
        self.assertIsNotNone(s.answer_code_question(replace=True),
                             "no question before the stored code was replaced")
        self.assert_eventually(
            lambda: "\nANTHROPIC_API_KEY=sk-ant-flow-five-key\n" in (self.read(".env") or ""), 20,
            "the code of the link was not stored")
        self.assertIn("\nTESSALINE_TOKEN=\n", self.read(".env"))
        self.assert_eventually(lambda: '  provider: "anthropic"' in (self.read("config.yaml") or ""),
                               20, "the provider was not switched")
        self.assert_eventually(
            lambda: port_answers() and set(s.server_pids()) and not set(s.server_pids()) & first_servers,
            90, "the dashboard server was not restarted")
        self.assert_eventually(self.shown_and_active(window), 30,
                               "the dashboard window did not come back")
        self.assertEqual(self.dashboard_windows(), [window])
        loads = s.requests().count(("GET", "/workshop"))
        s.press_in_page(window, ["ctrl+r"])
        self.assert_eventually(lambda: s.requests().count(("GET", "/workshop")) > loads, 20,
                               "Reload reached no server")
        self.assert_screen_shows("flow05-after-link", ["Workshop", "Ann Example", "Access code: set"],
                                 window)
        self.assertNotIn("sk-ant-flow-five-key", s.host_stderr())
        self.assertNotIn("tok-flow-five", s.host_stderr())
        self.quit()

    # ----- 6: the windows come back after Quit -----

    def test_06_restore(self):
        s = self.session
        self.start_complete_install()
        first = self.wait_for_restore(1)[0]
        self.assert_screen_shows("flow06-first-window", ["Workshop", "Recent client"], first)

        # A second window by the workshop's client link, a third by New Window, then its Help.
        self.click_word(first, "Recent")
        self.wait_for_dashboards(2, 30)
        second = [w for w in self.dashboard_windows() if w != first][0]
        self.assert_eventually(lambda: s.last_route()["routes"] == ["/workshop", "/clients/7"], 20,
                               "the client window is not saved: %s" % self.read("last_route"))
        s.xdotool("windowactivate", "--sync", first, check=False)
        s.press_in_page(first, ["ctrl+n"])
        self.wait_for_dashboards(3, 30)
        third = [w for w in self.dashboard_windows() if w not in (first, second)][0]
        self.assert_eventually(lambda: len(s.last_route()["routes"]) == 3, 20,
                               "the new window is not saved")
        self.click_word(third, "Help", pick=max)  # the page's own link, below the menu's
        expected = ["/workshop", "/clients/7", "/help"]
        self.assert_eventually(lambda: s.last_route()["routes"] == expected, 20,
                               "the Help page is not saved: %s" % self.read("last_route"))

        # The second window focused, then Quit: the three routes and the focus are kept.
        s.xdotool("windowactivate", "--sync", second, check=False)
        self.assert_eventually(lambda: s.last_route() == {"focused": 1, "routes": expected}, 20,
                               "the focus is not saved: %s" % self.read("last_route"))
        self.assert_screen_shows("flow06-before-quit", ["Route: /clients/7"], second)
        # Quit from the tray menu opened with the right button (a left click would first bring
        # the first dashboard window forward).
        self.quit(button="3")
        self.assertEqual(s.last_route(), {"focused": 1, "routes": expected})

        # The next start reopens the three and focuses the second.
        s.start()
        windows = self.wait_for_restore(3)
        self.assert_eventually(lambda: self.active_window() in windows and
                               "routeclients7" in self.page_shown(self.active_window()), 30,
                               "the second window did not get the focus")
        self.assert_screen_shows("flow06-restored-focused", ["Route: /clients/7"], self.active_window())
        self.assertEqual(s.last_route(), {"focused": 1, "routes": expected})
        # Each restored window shows its page (brought forward one by one to be read).
        shown = []
        for number, window in enumerate(windows):
            s.xdotool("windowactivate", "--sync", window, check=False)
            self.assert_eventually(lambda: self.active_window() == window, 10, "not activated")
            text = self.page_shown(window)
            shown.append("workshop" if "recentclient" in text else
                         "clients/7" if "routeclients7" in text else
                         "help" if "runsonthiscomputeronly" in text else text)
            s.screenshot(ARTIFACTS / ("flow06-restored-%d.png" % number), window)
        self.assertEqual(sorted(shown), ["clients/7", "help", "workshop"])

        # Closed one by one, the windows leave nothing to restore; the host stays in the tray.
        for window in windows:
            self.close_window(window)
        self.assertEqual(self.dashboard_windows(), [])
        self.assertEqual(s.last_route(), {"focused": 0, "routes": []})
        self.assertIsNone(s.host.poll(), "closing the windows ended the host")
        self.quit()
        s.start()
        window = self.wait_for_restore(1)[0]
        self.assert_screen_shows("flow06-default-window", ["Workshop", "Ann Example"], window)
        self.assertEqual(s.last_route()["routes"], ["/workshop"])
        self.quit()

    # ----- 7: the Claude Code wizard -----

    def test_07_claude_wizard(self):
        s = self.session
        bin_dir = s.root / "claude-bin"
        bin_dir.mkdir()
        calls = s.root / "claude-calls.log"
        claude = bin_dir / "claude"
        claude.write_text(FAKE_CLAUDE.format(log=calls))
        claude.chmod(0o755)
        s.env["PATH"] = str(bin_dir) + os.pathsep + s.env["PATH"]
        working = s.home / "practice"
        working.mkdir()
        self.start_complete_install()
        self.wait_for_restore(1)

        # "Set up Claude Code (optional)…", the tray's third item.
        for _ in range(3):
            s.choose_from_tray(["Down", "Down", "Down"])
            self.window = wait_until(s.setup_window, 10, 0.2)
            if self.window:
                break
            s.xdotool("key", "Escape", check=False)
        self.assertTrue(self.window, "the tray item brought no setup window")

        self.step("welcome", "flow07-1-welcome", ["Connect Claude Code"], 1, 0)
        self.step("claude-install", "flow07-2-install", ["Install Claude Code", "2.1.347"], 2, 1)
        self.step("claude-auth", "flow07-3-auth", ["Sign in to Claude"], 2, 1)

        self.step("working-dir", "flow07-4-working-dir", ["Your working directory"], 1, 0)
        picker = wait_until(lambda: s.window_title_ids("^Choose working directory$"), 20, 0.2)
        self.assertTrue(picker, "no folder picker")
        picker = picker[0]
        time.sleep(1)
        # The picker opens on Recent, where a typed location is not taken: Home first.
        self.click_word(picker, "Home", pick=min)
        time.sleep(0.8)
        s.xdotool("key", "ctrl+l")
        time.sleep(0.3)
        s.xdotool("type", "--delay", "20", str(working))
        time.sleep(0.5)
        s.screenshot(ARTIFACTS / "flow07-4-picker.png")
        s.xdotool("key", "Return")
        self.assert_eventually(lambda: not s.window_title_ids("^Choose working directory$"), 10,
                               "the folder picker stayed open")
        self.step("working-dir", "flow07-4-chosen", ["Your working directory", "practice"], 2, 1)

        self.step("register", "flow07-5-register", ["Register with Claude Code"], 1, 0)
        self.wait_for_buttons(2)
        config = json.loads((s.home / ".claude.json").read_text())
        self.assertEqual(config["mcpServers"]["practice-db"],
                         {"args": [str(working) + "/src/practice_db_server.py"],
                          "command": str(s.data_dir / "venv" / "bin" / "python")})
        self.assertTrue((s.home / ".claude" / "skills").is_dir())
        self.step("register", "flow07-5-registered", ["Register with Claude Code"], 2, 1)

        self.step("validate", "flow07-6-validate", ["Validate the connection"], 1, 0)
        self.step("validate", "flow07-6-passed", ["Validate the connection"], 2, 1, timeout=70)

        self.step("done", "flow07-7-done", ["All set", "Launch dashboards"], 1, 0)
        self.assert_eventually(lambda: s.setup_window() is None, 20, "the setup window stayed")
        window = self.dashboard_windows()[0]
        self.assert_eventually(lambda: self.active_window() == window, 20,
                               "the dashboards did not come forward")
        self.assert_screen_shows("flow07-8-dashboards", ["Workshop", "Ann Example"], window)
        ran = calls.read_text().splitlines()
        self.assertIn("--version", ran)
        self.assertIn("auth status", ran)
        self.assertTrue(any(line.startswith("-p ") for line in ran), ran)
        self.quit()

    def saved_step(self):
        try:
            return json.loads(self.read("wizard_state.json"))["current_step"]
        except (TypeError, ValueError, KeyError):
            return None

    def wait_for_buttons(self, count, timeout=30):
        found = wait_until(
            lambda: (lambda row: row if len(row) == count else None)(
                bottom_row(dark_buttons(self.session, self.window))), timeout, 0.3)
        self.assertTrue(found, "the step shows no %d enabled buttons (saved step %s)"
                        % (count, self.saved_step()))
        return found

    def step(self, name, shot, texts, buttons, press, timeout=30):
        """At the wizard step `name` showing texts, once `buttons` buttons are enabled, presses
        the one at position `press` of its button row."""
        self.assert_eventually(lambda: self.saved_step() == name, 20,
                               "the wizard is not at %s (saved: %s)" % (name, self.saved_step()))
        row = self.wait_for_buttons(buttons, timeout)
        self.assert_screen_shows(shot, texts, self.window)
        x, y, w, h = row[press]
        self.session.xdotool("mousemove", "--window", self.window, str(x + w // 2),
                             str(y + h // 2), "click", "1")
        # Away from the buttons, so that no hover colour hides one.
        self.session.xdotool("mousemove", "--window", self.window, "5", "5")

    # ----- 8: a second start while the host runs -----

    def test_08_second_start(self):
        s = self.session
        self.start_complete_install()
        window = self.wait_for_restore(1)[0]
        hosts, servers = self.host_pids(), s.server_pids()
        self.assertEqual(len(hosts), 1, hosts)
        self.assertEqual(len(servers), 1, servers)

        # The window out of sight, then the program started again as from its menu entry.
        self.minimise(window)
        self.second_launch()
        self.assert_eventually(self.shown_and_active(window), 30,
                               "the running host did not come forward")
        self.assert_screen_shows("flow08-brought-forward", ["Workshop", "Ann Example"])
        self.assertEqual(self.host_pids(), hosts, "a second host process runs")
        self.assertEqual(s.server_pids(), servers, "the server was started again")
        self.assertEqual(self.dashboard_windows(), [window])
        self.assertEqual(s.requests().count(("GET", "/workshop")), 1)
        self.quit()
        self.assertEqual(self.host_pids(), [])

    # ----- 9: a HOME with spaces and non-ASCII letters -----

    def test_09_unusual_home(self):
        s = self.session
        identifier = s.data_dir.name
        # No XDG folders of its own: everything of the host lives under this HOME.
        s.home = s.root / "Zoë Brandström" / "my home"
        s.home.mkdir(parents=True)
        s.data_home = s.home / ".local" / "share"
        s.data_dir = s.data_home / identifier
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            s.env.pop(key)
        s.env["HOME"] = str(s.home)

        s.start()
        setup = wait_until(s.setup_window, 60, 0.2)
        self.assertIsNotNone(setup, "the setup window did not appear")
        self.assert_screen_shows("flow09-form", ["Your practice", "Your full name"], setup,
                                 timeout=180)
        details = ("Zoë Brandström", "Praxis Jürgen & Søn", "zoe@example.org")
        self.keyboard_with(sorted({c for text in details for c in text if ord(c) > 127}))
        self.fill_practice_form_and_save(setup, details)
        # Without an access code the form asks first; "Open Tessaline" goes on without one (its
        # button, white on dark and beyond OCR, has the keyboard focus: Return presses it).
        self.assert_screen_shows("flow09-no-key", ["Ready", "almost", "Add a token first"], setup)
        s.xdotool("key", "Return")
        self.assert_eventually(lambda: self.read("setup_complete") == "1", 30,
                               "the practice form was not saved")
        config = self.read("config.yaml")
        self.assertIn('  name: "Zoë Brandström"', config)
        self.assertIn('  business_name: "Praxis Jürgen & Søn"', config)
        self.assertTrue((s.data_dir / "venv" / "bin" / "python").exists())
        window = self.wait_for_restore(1)[0]
        self.assert_screen_shows("flow09-dashboard", ["Workshop", "Brandstr"], window)
        self.assertTrue(s.server_pids())

        # A later run in the same place: the server from that environment, the window restored.
        self.quit()
        self.assertEqual(s.last_route()["routes"], ["/workshop"])
        s.start()
        window = self.wait_for_restore(1)[0]
        self.assert_screen_shows("flow09-second-run", ["Workshop", "Brandstr"], window)
        self.assertIn("dashboard server start (attempt 1/3) ===", self.read("server.log"))
        self.quit()


if __name__ == "__main__":
    main()
