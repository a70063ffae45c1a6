"""End-to-end check of a first run with the real host, the stand-in uv and the stand-in dashboard:
provisioning from a fresh data directory up to the practice form, an access code that arrives by
deep link while provisioning runs, saving the form, and a second code after setup is complete.

Usage: first_run_e2e.py TESSALINE_EXECUTABLE SOURCE_DIR [ARTIFACT_DIR]
The run has its own X server (with a tray host), HOME and XDG folders. Screenshots of the setup
window go to ARTIFACT_DIR: first-run-progress.png (at the package step) and first-run-form.png.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import HostSession, port_answers, wait_until  # noqa: E402

BINARY, SOURCE_DIR = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None

# The access code that reaches the practice form by deep link during provisioning (saved with the
# form); the second code arrives after setup.
FORM_CODE = "tln-e2e-form-code-31"

# A uv in front of the stand-in that holds the package step until the test lets it go, so that
# the deep link certainly arrives while provisioning runs.
GATED_UV = """#!/bin/sh
if [ "$1" = python ] && [ -e '{stage}/fail-python' ]; then
    exit 1
fi
if [ "$1" = pip ]; then
    : > '{stage}/at-packages'
    while [ ! -e '{stage}/go' ]; do sleep 0.1; done
fi
exec '{real_uv}' "$@"
"""


class FirstRun(unittest.TestCase):
    def setUp(self):
        self.stage = Path(tempfile.mkdtemp(prefix="tessaline-first-run-"))
        self.addCleanup(shutil.rmtree, self.stage, True)
        executable = self.stage / "tessaline"
        try:
            os.link(BINARY, executable)
        except OSError:
            shutil.copy2(BINARY, executable)
        # The host module the executable loads lives beside it.
        (self.stage / "libtessaline_host.so").symlink_to(BINARY.parent / "libtessaline_host.so")
        (self.stage / "resources").symlink_to(BINARY.parent / "resources")
        uv = self.stage / "uv"
        uv.write_text(GATED_UV.format(stage=self.stage, real_uv=BINARY.parent / "uv"))
        uv.chmod(0o755)
        self.session = HostSession(executable, SOURCE_DIR)
        self.addCleanup(self.session.close)
        self.data = self.session.data_dir

    def assert_eventually(self, condition, timeout, message):
        if not wait_until(condition, timeout, interval=0.2):
            self.fail(message + "\nhost stderr:\n" + self.session.host_stderr())

    def second_launch(self, url):
        done = subprocess.run([str(self.session.binary), url], env=self.session.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)


    def read(self, name):
        try:
            return (self.data / name).read_text()
        except OSError:
            return None

    def database_ready(self):
        try:
            with sqlite3.connect("file:%s?mode=ro" % (self.data / "practice.db"), uri=True) as db:
                return db.execute("PRAGMA user_version").fetchone()[0] == 1
        except sqlite3.Error:
            return False

    def test_fresh_install_to_practice_form_and_deep_links(self):
        examples = SOURCE_DIR / "dashboard"
        session = self.session
        session.start()
        self.assert_eventually(self.session.setup_window, 30, "the setup window did not appear")
        self.assert_eventually(lambda: (self.stage / "at-packages").exists(), 120,
                               "provisioning did not reach the package step")
        self.assertIsNone(self.read(".env"), "seeding ran before the packages were installed")
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            session.screenshot(ARTIFACTS / "first-run-progress.png", self.session.setup_window())

        # A code by deep link while provisioning runs: handed to the form, nothing written.
        self.second_launch("tessaline://token/" + FORM_CODE)
        time.sleep(1)
        self.assertIsNone(self.read(".env"))
        (self.stage / "go").touch()

        self.assert_eventually(self.database_ready, 120, "the database was not initialised")
        self.assertEqual(self.read("config.yaml"), (examples / "config.example.yaml").read_text())
        self.assertEqual(self.read(".env"), (examples / ".env.example").read_text())
        # The data folder and the host's files are private to the practitioner.
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)
        for name in (".env", "config.yaml"):
            self.assertEqual(os.stat(self.data / name).st_mode & 0o777, 0o600, name)
        self.assertFalse((self.data / "setup_complete").exists())
        self.assertTrue((self.data / "venv" / "bin" / "python").exists())

        # The form fades in after 100 %; its name field has the keyboard focus.
        time.sleep(3)
        window = self.session.setup_window()
        self.assertIsNotNone(window, "the setup window went away")
        if ARTIFACTS:
            session.screenshot(ARTIFACTS / "first-run-form.png", window)
        session.xdotool("windowfocus", "--sync", window)
        for text in ("Ann Example", "Calm Rooms", "ann@example.org"):
            session.xdotool("type", "--delay", "20", text)
            session.xdotool("key", "Tab")
        session.xdotool("key", "shift+Tab", "Return")

        # Saving stores the code that came by deep link and starts the dashboard server.
        self.assert_eventually(lambda: self.read("setup_complete") == "1", 20,
                               "the practice form was not saved")
        self.assertIn('  name: "Ann Example"', self.read("config.yaml"))
        self.assertIn('  business_name: "Calm Rooms"', self.read("config.yaml"))
        env = self.read(".env")
        self.assertIn("\nTESSALINE_TOKEN=" + FORM_CODE, env)
        for name in (".env", "config.yaml", "setup_complete"):
            self.assertEqual(os.stat(self.data / name).st_mode & 0o777, 0o600, name)
        self.assert_other_user_cannot_read(self.data / "config.yaml")
        self.assert_eventually(lambda: port_answers() and session.server_pids(), 60,
                               "the dashboard server did not start after saving")
        first_server = set(session.server_pids())

        # A different code after setup: stored once the practitioner says "Replace", provider
        # switched, server restarted.
        secret = "sk-proj-e2e-secret-42"
        self.second_launch("tessaline://token/" + secret)
        self.assertIsNotNone(session.answer_code_question(replace=True),
                             "no question before the stored code was replaced")
        self.assert_eventually(lambda: ("\nOPENAI_API_KEY=" + secret) in (self.read(".env") or ""),
                               20, "the deep-link code was not stored")
        if ARTIFACTS:
            # The desktop notification that confirms the code (without showing it).
            time.sleep(0.5)
            session.screenshot(ARTIFACTS / "first-run-code-saved-notification.png")
        env = self.read(".env")
        self.assertIn("\nTESSALINE_TOKEN=\n", env)
        # The provider is switched right after the code is stored, in a second write.
        self.assert_eventually(lambda: '  provider: "openai"' in (self.read("config.yaml") or ""),
                               20, "the provider was not switched")
        self.assertIn('  model: "gpt-5.6"', self.read("config.yaml"))
        self.assert_eventually(
            lambda: port_answers() and set(session.server_pids()) - first_server, 60,
            "the dashboard server was not restarted")
        self.assertFalse(set(session.server_pids()) & first_server, "the old server still runs")

        # A link without a usable code changes nothing, and neither does one with a line feed
        # inside its code (as a command line can carry): its halves are nobody's code.
        env_before = self.read(".env")
        self.second_launch("tessaline://token/''")
        self.assert_eventually(
            lambda: "deep link ignored: Access token cannot be empty" in session.host_stderr(),
            20, "the empty code was not dropped")
        self.assertEqual(self.read(".env"), env_before)
        refused = "deep link ignored: no access code in the link"
        refusals = session.host_stderr().count(refused)
        self.second_launch("tessaline://token/tok-1\nOPENAI_API_KEY=sk-injected")
        self.assert_eventually(lambda: session.host_stderr().count(refused) > refusals,
                               20, "the code with a line feed was not refused")
        self.assertEqual(self.read(".env"), env_before)

        # "Add access token…" in the tray, after the practice form was saved in this run: the
        # access-code form alone, ready for a new code, which is stored on Save.
        self.assert_eventually(lambda: self.session.setup_window() is None, 60,
                               "the setup window stayed after the dashboards opened")
        self.choose_add_access_token()
        time.sleep(1)
        window = self.session.setup_window()
        if ARTIFACTS:
            session.screenshot(ARTIFACTS / "access-code-form.png", window)
        session.xdotool("windowfocus", "--sync", window)
        session.xdotool("type", "--delay", "20", "sk-ant-e2e-from-tray")
        session.xdotool("key", "Return")
        self.assert_eventually(
            lambda: "\nANTHROPIC_API_KEY=sk-ant-e2e-from-tray" in (self.read(".env") or ""), 20,
            "the access-code form did not store the code")
        self.assertIn('  name: "Ann Example"', self.read("config.yaml"))
        if ARTIFACTS:
            time.sleep(0.5)
            window = self.session.setup_window()
            if window:
                session.screenshot(ARTIFACTS / "access-code-saved.png", window)

        stderr = session.host_stderr()
        self.assertNotIn(secret, stderr)
        self.assertNotIn("sk-ant-e2e-from-tray", stderr)
        self.assertNotIn(FORM_CODE, stderr)

        # The logs: owner-only in the owner-only data folder, a marker per run, and neither code.
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o700)
        setup_log = self.read("setup.log")
        self.assertIn(" uv python install 3.12 ===", setup_log)
        self.assertIn(" first_run_setup.py --init-db ===", setup_log)
        self.assertIn("dashboard server start (attempt 1/3) ===", self.read("server.log"))
        for name in ("setup.log", "server.log", "updater.log"):
            if (self.data / name).exists():
                self.assertEqual(os.stat(self.data / name).st_mode & 0o777, 0o600, name)
                text = self.read(name)
                self.assertNotIn(secret, text, name)
                self.assertNotIn(FORM_CODE, text, name)
                self.assertNotIn("sk-ant-e2e-from-tray", text, name)

    def choose_add_access_token(self):
        """"Add access token…" from the tray. A dashboard window brought forward by a server
        restart just then takes the focus and closes the menu, so the click is tried again."""
        for _ in range(3):
            self.session.choose_from_tray(["Down", "Down"])
            if wait_until(self.session.setup_window, 8, interval=0.2):
                return
        self.fail("the setup window did not come\nhost stderr:\n" + self.session.host_stderr())

    def fill_practice_form_and_save(self, window):
        """Types the practitioner's details into the form (its name field has the focus) and
        presses Save, leaving the access-code field as the page filled it."""
        self.session.xdotool("windowfocus", "--sync", window)
        for text in ("Ann Example", "Calm Rooms", "ann@example.org"):
            self.session.xdotool("type", "--delay", "20", text)
            self.session.xdotool("key", "Tab")
        self.session.xdotool("key", "shift+Tab", "Return")

    def test_a_first_run_started_by_a_link_shows_its_code_in_the_form(self):
        (self.stage / "go").touch()
        self.session.start("tessaline://token/tok-from-the-start")
        self.assert_eventually(self.database_ready, 120, "the database was not initialised")
        time.sleep(3)
        window = self.session.setup_window()
        self.assertIsNotNone(window, "the setup window went away")
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            self.session.screenshot(ARTIFACTS / "link-first-run-form.png", window)
        self.fill_practice_form_and_save(window)
        self.assert_eventually(lambda: self.read("setup_complete") == "1", 20,
                               "the practice form was not saved")
        self.assertIn("\nTESSALINE_TOKEN=tok-from-the-start", self.read(".env"))

    def test_two_launches_racing_the_start_deliver_the_later_code(self):
        (self.stage / "go").touch()
        self.session.start("tessaline://token/tok-earlier")
        # The second launch goes as soon as the first has its window, before or about when the
        # page registers its listeners; the later code wins either way.
        self.assert_eventually(self.session.setup_window, 30, "the setup window did not appear")
        self.second_launch("tessaline://token/tok-later")
        self.assert_eventually(self.database_ready, 120, "the database was not initialised")
        time.sleep(3)
        window = self.session.setup_window()
        self.assertIsNotNone(window, "the setup window went away")
        self.fill_practice_form_and_save(window)
        self.assert_eventually(lambda: self.read("setup_complete") == "1", 20,
                               "the practice form was not saved")
        self.assertIn("\nTESSALINE_TOKEN=tok-later", self.read(".env"))
        self.assertNotIn("tok-earlier", self.read(".env"))

    def test_a_failed_setup_offers_try_again_and_no_form(self):
        session = self.session
        (self.stage / "fail-python").touch()
        (self.stage / "go").touch()
        # With a code the form saves at once (without one it asks about going on without AI).
        session.start("tessaline://token/tok-after-retry")
        self.assert_eventually(
            lambda: "uv python install 3.12 failed (attempt 3/3)" in session.host_stderr(), 60,
            "provisioning did not fail")
        time.sleep(1)
        window = self.session.setup_window()
        self.assertIsNotNone(window)
        # "Add access token…" from the tray: the failure and "Try again" stay on screen.
        session.choose_from_tray(["Down", "Down"])
        time.sleep(1.5)
        window = self.session.setup_window()
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            session.screenshot(ARTIFACTS / "setup-failed-after-tray.png", window)
        self.assertFalse((self.data / "setup_complete").exists())

        # "Try again" (the one control on the failure screen) runs provisioning from its first
        # step; this time it gets through, and the form can be saved.
        (self.stage / "fail-python").unlink()
        session.xdotool("windowfocus", "--sync", window)
        session.xdotool("key", "Tab", "Return")
        self.assert_eventually(self.database_ready, 120, "provisioning did not run again")
        time.sleep(3)
        window = self.session.setup_window()
        if ARTIFACTS:
            session.screenshot(ARTIFACTS / "setup-retried-form.png", window)
        self.fill_practice_form_and_save(window)
        self.assert_eventually(lambda: self.read("setup_complete") == "1", 20,
                               "the practice form was not saved after Try again")
        self.assertIn("\nTESSALINE_TOKEN=tok-after-retry", self.read(".env"))

    def test_a_server_that_never_answers_is_kept_and_open_shows_why(self):
        session = self.session
        session.prepare_complete_install()
        # The environment's interpreter starts but never answers on the port.
        python = self.data / "venv" / "bin" / "python"
        python.unlink()
        python.write_text("#!/bin/sh\nexec sleep 600\n")
        python.chmod(0o755)
        session.start()
        self.assert_eventually(lambda: session.server_pids(), 30, "the server was not started")
        started = set(session.server_pids())
        self.assert_eventually(self.session.setup_window, 70, "the server-error screen did not come")
        # The launch that gave up keeps its child and goes on watching it: a server slower than
        # the time-out may still answer.
        time.sleep(2)
        self.assertEqual(set(session.server_pids()), started,
                         "the slow server was not kept as it was")
        # "Open Tessaline" brings the setup window forward on its server-error screen and starts
        # nothing behind the practitioner's back.
        session.choose_from_tray(["Down"])
        time.sleep(3)
        window = self.session.setup_window()
        self.assertIsNotNone(window, "Open Tessaline did not show the setup window")
        self.assertEqual(set(session.server_pids()), started, "Open Tessaline started another launch")
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            session.screenshot(ARTIFACTS / "server-error-after-open.png", window)

    def test_add_access_token_on_a_later_run_asks_for_the_code_alone(self):
        session = self.session
        session.prepare_complete_install()
        config = self.data / "config.yaml"
        config.write_text(config.read_text().replace('name: ""', 'name: "Ann Example"', 1))
        settings = config.read_text()
        session.start()
        self.assert_eventually(lambda: port_answers() and session.dashboard_windows(), 60,
                               "the dashboards did not open")
        self.assert_eventually(lambda: "Window restore: 1/1" in session.host_stderr(), 20,
                               "the window restore did not finish")
        self.choose_add_access_token()
        time.sleep(1)
        window = self.session.setup_window()
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            session.screenshot(ARTIFACTS / "access-code-form-later-run.png", window)
        session.xdotool("windowfocus", "--sync", window)
        session.xdotool("type", "--delay", "20", "tok-later-run")
        session.xdotool("key", "Return")
        self.assert_eventually(
            lambda: "\nTESSALINE_TOKEN=tok-later-run" in (self.read(".env") or ""), 20,
            "the access-code form did not store the code")
        # The practitioner's details stay as they were (the provider line is the code's).
        self.assertIn('name: "Ann Example"', self.read("config.yaml"))
        self.assertEqual(self.read("config.yaml").split("ai:")[0], settings.split("ai:")[0])

    def assert_other_user_cannot_read(self, path):
        """As root, another local user (nobody) tries to read the file."""
        if os.geteuid() != 0:
            return
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "cat", str(path)], capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0, "another user could read %s" % path)
        self.assertIn("Permission denied", done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
