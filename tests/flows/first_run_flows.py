#!/usr/bin/env python3
"""Flows of a first run and of the setup window's screens, as a practitioner meets them: the first
run with and without an access code, a dashboard server that cannot start and the retry that
brings it up, the tray's access-code form and Quit, and the failure details of a dashboard that
stops with a message of its own.

Usage: first_run_flows.py TESSALINE_EXECUTABLE SOURCE_DIR ARTIFACT_DIR [-k test_NN_...]
"""

import json
import os
import shutil
import socket
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from flow_case import BINARY, FlowCase, main, wait_until  # noqa: E402
from host_session import port_answers  # noqa: E402

# A uv in front of the stand-in that holds the package step until the test lets it go, so that the
# progress screen is certainly on display when it is looked at.
GATED_UV = """#!/bin/sh
if [ "$1" = pip ]; then
    : > '{stage}/at-packages'
    while [ ! -e '{stage}/go' ]; do sleep 0.1; done
fi
exec '{real_uv}' "$@"
"""

# The practitioner of every flow.
NAME, PRACTICE, EMAIL = "Ann Example", "Calm Rooms", "ann@example.org"


class FirstRunFlows(FlowCase):
    # As on a desktop: what the toolkit starts on the session bus belongs to the desktop.
    session_bus = True

    # ----- preparing the program and the data folder -----

    def gate_provisioning(self):
        """Runs the host from a folder of its own whose uv waits at the package step until
        release_provisioning(); the executable, its module and resources are the built ones."""
        self.stage = self.session.root / "program"
        self.stage.mkdir()
        executable = self.stage / "tessaline"
        try:
            os.link(BINARY, executable)
        except OSError:
            shutil.copy2(BINARY, executable)
        for name in ("libtessaline_host.so", "resources"):
            (self.stage / name).symlink_to(BINARY.parent / name)
        uv = self.stage / "uv"
        uv.write_text(GATED_UV.format(stage=self.stage, real_uv=BINARY.parent / "uv"))
        uv.chmod(0o755)
        self.session.binary = executable

    def release_provisioning(self):
        (self.stage / "go").touch()

    def read(self, name):
        try:
            return (self.session.data_dir / name).read_text()
        except OSError:
            return None

    def request_lines(self):
        """The dashboard's request log as (method, path, status) triples."""
        text = self.read("dashboard-requests.log") or ""
        return [tuple(line.split()[:3]) for line in text.splitlines() if line.strip()]

    # ----- what the practitioner sees -----

    def setup_window(self, timeout=60):
        self.assert_eventually(self.session.setup_window, timeout, "the setup window is not shown")
        return self.session.setup_window()

    def first_run_until_form(self, name):
        """From a fresh data folder: the progress screen while provisioning runs, then the
        practice form at 100 %. Returns the setup window."""
        s = self.session
        self.gate_provisioning()
        s.start()
        window = self.setup_window(30)
        self.assert_eventually(lambda: (self.stage / "at-packages").exists(), 120,
                               "provisioning did not reach the package step")
        self.assert_screen_shows(name + "-1-progress",
                                 ["Setting up Tessaline", "Installing packages"], window)
        self.assertIsNone(self.read("setup_complete"))
        self.release_provisioning()
        # 100 % replaces the progress screen with the practice form.
        self.assert_screen_shows(name + "-2-practice-form",
                                 ["Your practice", "Your full name", "Practice email"],
                                 window, timeout=120)
        self.assertTrue((s.data_dir / "venv" / "bin" / "python").exists())
        self.assertEqual(self.read(".env"), (self.source_dir() / ".env.example").read_text())
        return window

    def source_dir(self):
        return self.session.source_dir / "dashboard"

    def type_practice_details(self, window):
        """Types the practitioner's details into the form; the name field has the focus when the
        form comes up. Leaves the focus in the e-mail field."""
        s = self.session
        s.xdotool("windowfocus", "--sync", window)
        for index, text in enumerate((NAME, PRACTICE, EMAIL)):
            if index:
                s.xdotool("key", "Tab")
            s.xdotool("type", "--delay", "20", text)

    def assert_dashboards_open(self, name, code_stored):
        """The ending of every good flow: the server runs, one dashboard window shows the
        workshop page with the practitioner's name (and whether the dashboard sees an access
        code), and the setup window is gone."""
        s = self.session
        self.assert_eventually(lambda: port_answers() and s.server_pids(), 60,
                               "the dashboard server is not running")
        self.assert_eventually(lambda: ("GET", "/workshop") in s.requests(), 60,
                               "no dashboard window asked for /workshop")
        self.assert_eventually(lambda: s.setup_window() is None, 30,
                               "the setup window stayed on screen")
        self.assert_screen_shows(
            name, ["Workshop", "Practitioner: " + NAME,
                   "Access code: " + ("set" if code_stored else "not set")],
            self.one_dashboard_window())

    def one_dashboard_window(self):
        """Waits until exactly one dashboard window is on screen and returns it. (A search
        made while a window goes away now and then finds nothing, so the answer of the search
        that found it is kept.)"""
        found = []

        def one():
            found[:] = self.dashboard_windows()
            return len(found) == 1

        self.assert_eventually(one, 30, "not exactly one dashboard window: %s" % found)
        return found[0]

    # ----- flows -----

    def slow_down_server_start(self, seconds):
        """The environment's interpreter waits before it runs, as a slow machine's does: the
        dashboard then comes up only after the form's first offer of the preferences."""
        bin_dir = self.session.data_dir / "venv" / "bin"
        # Renamed within bin/, the interpreter still finds its environment.
        (bin_dir / "python").rename(bin_dir / "python-after-wait")
        (bin_dir / "python").write_text('#!/bin/sh\nsleep %d\nexec "%s" "$@"\n'
                                        % (seconds, bin_dir / "python-after-wait"))
        (bin_dir / "python").chmod(0o755)

    def test_01_first_run(self):
        s = self.session
        code = "tln-flow-one-code-17"
        window = self.first_run_until_form("flow01")
        # The preferences must reach a dashboard that starts after the setup window has gone.
        self.slow_down_server_start(4)
        self.type_practice_details(window)
        # Past the need-code block's toggle to the access-code field, then on to the calendar
        # box, ticked with the space bar; back to the field, where Return saves the form.
        s.xdotool("key", "Tab", "Tab")
        s.xdotool("type", "--delay", "20", code)
        s.xdotool("key", "Tab", "space", "shift+Tab", "Return")

        self.assert_eventually(lambda: self.read("setup_complete") is not None, 30,
                               "the practice form was not saved")
        config = self.read("config.yaml")
        for line in ('  name: "Ann Example"', '  business_name: "Calm Rooms"',
                     '  email: "ann@example.org"'):
            self.assertIn(line, config)
        self.assertIn("\nTESSALINE_TOKEN=" + code + "\n", self.read(".env"))
        self.assert_dashboards_open("flow01-3-workshop", code_stored=True)
        # The ticked calendar box reached the dashboard as a preference once it was up.
        self.assert_eventually(lambda: ("PUT", "/api/settings", "204") in self.request_lines(), 30,
                               "the preferences PUT did not reach the dashboard: %s" % self.request_lines())
        self.assertEqual(json.loads(self.read("dashboard_settings.json")),
                         {"gcal_client_invitations": True})
        self.assertNotIn(code, s.host_stderr())

    def test_02_first_run_without_code(self):
        s = self.session
        window = self.first_run_until_form("flow02")
        self.type_practice_details(window)
        s.xdotool("key", "Return")
        # No code and none configured: the no-key screen asks before going on.
        self.assert_screen_shows("flow02-3-no-key", ["Ready — almost", "Open Tessaline",
                                                     "Add a token first"], window)
        self.assertIsNone(self.read("setup_complete"))
        self.click_text(window, "Open Tessaline")

        self.assert_eventually(lambda: self.read("setup_complete") is not None, 30,
                               "Open Tessaline did not save the form")
        self.assertIn('  name: "Ann Example"', self.read("config.yaml"))
        self.assertEqual(self.read(".env"), (self.source_dir() / ".env.example").read_text())
        self.assert_dashboards_open("flow02-4-workshop", code_stored=False)
        # No preference was ticked, so nothing was sent to the dashboard's settings.
        self.assertNotIn("/api/settings", [path for _, path, _ in self.request_lines()])

    def test_03_failing_server(self):
        s = self.session
        self.prepare_finished_install()
        # Something else holds the dashboard's port without answering on it: the stand-in cannot
        # listen and exits with code 1, each time.
        holder = socket.socket()
        self.addCleanup(holder.close)

        def bound():
            # Connections of an earlier server may keep the port in TIME_WAIT for a minute.
            try:
                holder.bind(("127.0.0.1", 9222))
                return True
            except OSError:
                return False

        self.assert_eventually(bound, 90, "port 9222 could not be taken")
        s.start()
        early_exit = "the server process exited during startup (exit code: 1)"
        self.assert_eventually(lambda: "Server failed to start: " + early_exit in s.host_stderr(),
                               120, "the launch did not give up")
        stderr = s.host_stderr()
        for attempt in (2, 3):
            self.assertIn("(%s) — retrying (attempt %d/3)." % (early_exit, attempt), stderr)
        log = self.read("server.log")
        self.assertEqual(log.count(" dashboard server start (attempt "), 3)
        self.assertIn("cannot listen on 127.0.0.1:9222", log)
        window = self.setup_window(30)
        self.assert_screen_shows("flow03-1-server-error",
                                 ["Tessaline couldn't start", early_exit, "Try again"], window)
        self.assertFalse(s.server_pids())
        self.assertFalse(self.dashboard_windows())

        # The port is free again; "Try again" brings the dashboards.
        holder.close()
        self.click_text(window, "Try again")
        self.assert_dashboards_open("flow03-2-workshop", code_stored=False)

    def test_04_tray_access_token(self):
        s = self.session
        code = "sk-proj-flow-four-key-58"
        self.prepare_finished_install()
        s.start()
        self.assert_dashboards_open("flow04-1-workshop", code_stored=False)
        self.assert_eventually(lambda: "Window restore: 1/1" in s.host_stderr(), 20,
                               "the window restore did not finish")
        first_server = set(s.server_pids())

        # "Add access token…", the tray menu's second item: the access-code form, its field
        # ready for the code.
        window = self.choose_add_access_token()
        self.assert_screen_shows("flow04-2-access-code-form",
                                 ["Add access token", "Access code", "Paste your access code"],
                                 window)
        s.xdotool("windowfocus", "--sync", window)
        s.xdotool("type", "--delay", "20", code)
        s.xdotool("key", "Return")

        # The code lands under the OpenAI key, the provider follows, the server restarts with it.
        self.assert_eventually(lambda: "\nOPENAI_API_KEY=" + code + "\n" in self.read(".env"),
                               20, "the code was not stored")
        env = self.read(".env")
        self.assertIn("\nTESSALINE_TOKEN=\nANTHROPIC_API_KEY=\nOPENAI_API_KEY=", env)
        self.assert_eventually(lambda: '  provider: "openai"' in self.read("config.yaml"), 20,
                               "the provider was not switched")
        self.assertIn('  model: "gpt-5.6"', self.read("config.yaml"))
        self.assertIn('  name: "Ann Example"', self.read("config.yaml"))
        self.assert_eventually(
            lambda: port_answers() and set(s.server_pids()) - first_server, 60,
            "the dashboard server was not restarted")
        self.assertFalse(set(s.server_pids()) & first_server, "the old server still runs")
        self.assert_eventually(lambda: s.setup_window() is None, 30,
                               "the setup window stayed after the restart")
        # Reloaded, the workshop page shows that the dashboard now has a code.
        dashboard = self.one_dashboard_window()
        workshop_pages = s.requests().count(("GET", "/workshop"))
        s.xdotool("windowactivate", "--sync", dashboard)
        s.xdotool("key", "--clearmodifiers", "ctrl+r")
        self.assert_eventually(
            lambda: s.requests().count(("GET", "/workshop")) > workshop_pages, 20,
            "the page was not reloaded")
        self.assert_screen_shows("flow04-3-workshop-with-code", ["Access code: set"], dashboard)
        self.assertNotIn(code, s.host_stderr())

        # Quit leaves nothing running.
        self.assertEqual(s.quit_from_tray_and_wait(), 0, s.host_stderr())
        self.assert_eventually(lambda: not s.server_pids(), 10, "the server outlived the host")
        self.assert_eventually(lambda: not s.session_pids(), 10,
                               "processes of the session are left: %s" % s.describe(s.session_pids()))

    def test_11_failure_details(self):
        s = self.session
        self.prepare_finished_install()
        # The stand-in refuses a port that is not a number, with a message of its own.
        s.env["DASHBOARD_PORT"] = "not-a-port"
        s.start()
        self.assert_eventually(lambda: "Server failed to start: " in s.host_stderr(), 120,
                               "the launch did not give up")
        window = self.setup_window(30)
        self.assert_screen_shows("flow11-1-server-error",
                                 ["Tessaline couldn't start", "(exit code: 2)", "Show details"],
                                 window)
        self.click_text(window, "Show details")
        self.assert_screen_shows("flow11-2-details",
                                 ["DASHBOARD_PORT must be a port number, not 'not-a-port'",
                                  "dashboard server start (attempt 3/3)"], window)

    # ----- helpers of the flows above -----

    def prepare_finished_install(self):
        """A data folder as a finished first run leaves it, with the practitioner's name."""
        self.session.prepare_complete_install()
        config = self.session.data_dir / "config.yaml"
        config.write_text(config.read_text().replace('  name: ""', '  name: "%s"' % NAME, 1))

    def choose_add_access_token(self):
        """"Add access token…" from the tray; returns the setup window it brings. A window that
        comes forward just then may close the menu, so the choice is made again."""
        for _ in range(3):
            self.session.choose_from_tray(["Down", "Down"])
            window = wait_until(self.session.setup_window, 8, 0.2)
            if window:
                return window
            self.session.xdotool("key", "Escape", check=False)
        self.fail("the setup window did not come\nhost stderr:\n" + self.session.host_stderr())

    def click_text(self, window, text):
        """Clicks the middle of text where the window shows it (found by OCR)."""
        s = self.session
        path = s.root / "click.png"
        box = wait_until(lambda: s.text_box(path, text, window), 20, 0.5)
        self.assertIsNotNone(box, "%r is not on screen" % text)
        x, y, width, height = box
        s.xdotool("mousemove", "--window", window, str(x + width // 2), str(y + height // 2),
                  "click", "1")


if __name__ == "__main__":
    main()
