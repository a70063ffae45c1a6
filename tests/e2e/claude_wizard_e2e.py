"""End-to-end check of the Claude Code wizard in the real host, opened from the tray, with the
real Claude Code from npm (node_modules) on PATH.

- Not signed in: the sign-in step says so and offers no way on.
- Signed in by a dummy API key, with a small fake Anthropic API on loopback: all seven steps to
  "Launch dashboards", which brings the dashboards up; closing the setup window halfway and
  choosing the tray item again resumes at the saved step, and so does a restart of the host.

Usage: claude_wizard_e2e.py TESSALINE_EXECUTABLE SOURCE_DIR [ARTIFACT_DIR]
Screenshots of every step go to ARTIFACT_DIR (wizard-*.png).
"""

import ctypes
import json
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "claude"))
from host_session import HostSession, wait_until  # noqa: E402
from fake_anthropic import FakeAnthropic  # noqa: E402

BINARY, SOURCE_DIR = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None
CLAUDE = SOURCE_DIR / "node_modules" / ".bin" / "claude"
PHRASE = "tessaline wiring works"  # the wizard's validation phrase

BUTTON_FILL = (0x3B, 0x33, 0x27)


# ----- the setup window's pixels ---------------------------------------------------------------

def grab(session, window):
    """The window's pixels: (width, height, bytes of RGB triples)."""
    data = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=session.env,
                          capture_output=True, check=True).stdout
    return parse_ppm(data)


def parse_ppm(data):
    fields, at = [], 0
    while len(fields) < 4:  # P6, width, height, maximum
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise RuntimeError("unexpected image format %r" % fields)
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:]


def dark_buttons(session, window):
    """Rectangles (x, y, w, h) of the enabled wizard buttons (their dark fill), top to bottom and
    left to right. Disabled buttons are drawn at half opacity and are not found."""
    return find_buttons(*grab(session, window))


def find_buttons(width, height, pixels):
    mask = bytearray(width * height)
    for i in range(width * height):
        r, g, b = pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]
        if abs(r - BUTTON_FILL[0]) <= 6 and abs(g - BUTTON_FILL[1]) <= 6 and abs(b - BUTTON_FILL[2]) <= 6:
            mask[i] = 1
    boxes = []
    for start in range(width * height):
        if not mask[start]:
            continue
        mask[start] = 0
        stack = [start]
        x0 = x1 = start % width
        y0 = y1 = start // width
        while stack:
            i = stack.pop()
            x, y = i % width, i // width
            x0, x1, y0, y1 = min(x0, x), max(x1, x), min(y0, y), max(y1, y)
            for j in (i - 1 if x > 0 else -1, i + 1 if x + 1 < width else -1, i - width, i + width):
                if 0 <= j < width * height and mask[j]:
                    mask[j] = 0
                    stack.append(j)
        if x1 - x0 >= 40 and y1 - y0 >= 20:
            boxes.append((x0, y0, x1 - x0 + 1, y1 - y0 + 1))
    boxes.sort(key=lambda box: (box[1] // 10, box[0]))
    return boxes


def bottom_row(boxes):
    """The buttons of the step's button row (the lowest row of buttons)."""
    if not boxes:
        return []
    lowest = max(box[1] for box in boxes)
    return [box for box in boxes if abs(box[1] - lowest) < 10]


# ----- X11: closing a window the way a window manager does ------------------------------------

class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(display_name, window):
    """Sends WM_DELETE_WINDOW to the window, as the close button of a title bar would."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError("cannot open display " + display_name)
    event = _Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


# ----- the tests -------------------------------------------------------------------------------

@unittest.skipUnless(CLAUDE.exists(), "Claude Code is not installed in node_modules")
class ClaudeWizard(unittest.TestCase):
    def setUp(self):
        self.session = HostSession(BINARY, SOURCE_DIR)
        self.addCleanup(self.session.close)
        self.session.prepare_complete_install()
        bin_dir = self.session.root / "claude-bin"
        bin_dir.mkdir()
        (bin_dir / "claude").symlink_to(CLAUDE)
        env = self.session.env
        for key in [k for k in env if k.startswith("ANTHROPIC_") or k.startswith("CLAUDE")]:
            del env[key]
        env["PATH"] = str(bin_dir) + os.pathsep + env["PATH"]
        env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1"
        self.shots = []

    # ----- helpers -----

    def assert_eventually(self, condition, timeout, message):
        value = wait_until(condition, timeout, interval=0.2)
        if not value:
            if ARTIFACTS:
                self.session.screenshot(ARTIFACTS / ("wizard-failed-" + self._testMethodName + ".png"))
            self.fail(message + "\nhost stderr:\n" + self.session.host_stderr())
        return value

    def saved_step(self):
        try:
            return json.loads((self.session.data_dir / "wizard_state.json").read_text())["current_step"]
        except (OSError, ValueError, KeyError):
            return None

    def wait_for_step(self, step, timeout=20):
        self.assert_eventually(lambda: self.saved_step() == step, timeout,
                               "the wizard did not reach " + step + " (saved: %s)" % self.saved_step())
        time.sleep(0.5)  # let the page paint

    def shot(self, name):
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            path = ARTIFACTS / ("wizard-" + name + ".png")
            self.session.screenshot(path, self.window)
            self.shots.append(path)

    def choose_tray_item(self, downs):
        """Opens the tray menu with a left click and chooses the item `downs` places down."""
        trays = self.session.xdotool("search", "--class", "trayer", check=False).split()
        for tray in trays:
            geometry = self.session.xdotool("getwindowgeometry", "--shell", tray)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(values.get("WIDTH", "0")) >= 16:
                x, y = int(values["X"]) + 12, int(values["Y"]) + 12
                # Without a window manager a dashboard window may lie over the tray host.
                self.session.xdotool("windowraise", tray, check=False)
                time.sleep(0.3)
                break
        else:
            self.fail("the tray host shows no icon")
        self.session.xdotool("mousemove", str(x), str(y), "click", "1")
        time.sleep(0.8)
        for _ in range(downs):
            self.session.xdotool("key", "Down")
            time.sleep(0.15)
        self.session.xdotool("key", "Return")

    def open_wizard_from_tray(self):
        # Open, Add access token…, Set up Claude Code (optional)…. A click that lands before the
        # tray host has drawn the icon opens nothing: then again.
        for _ in range(3):
            self.choose_tray_item(3)
            self.window = wait_until(self.session.setup_window, 10, interval=0.2)
            if self.window:
                break
            self.session.xdotool("key", "Escape")
        else:
            self.fail("no setup window\nhost stderr:\n" + self.session.host_stderr())
        time.sleep(0.5)

    def buttons(self):
        return bottom_row(dark_buttons(self.session, self.window))

    def click(self, box):
        x, y, w, h = box
        self.session.xdotool("mousemove", "--window", self.window, str(x + w // 2), str(y + h // 2),
                             "click", "1")
        # Away from the buttons, so that no hover colour hides one.
        self.session.xdotool("mousemove", "--window", self.window, "5", "5")

    def wait_for_buttons(self, count, timeout=30):
        """Waits until the step's row shows `count` enabled buttons; returns them."""
        return self.assert_eventually(
            lambda: (lambda row: row if len(row) == count else None)(self.buttons()), timeout,
            "the step never showed %d enabled buttons (saved step %s)" % (count, self.saved_step()))

    def start_host(self):
        self.session.start()
        # A completed install: the dashboards come up first.
        self.assert_eventually(lambda: self.session.window_title_ids("^Tessaline$"), 60,
                               "no dashboard window")
        time.sleep(1)

    # ----- not signed in -----

    def test_not_signed_in_the_sign_in_step_waits(self):
        self.start_host()
        self.open_wizard_from_tray()
        self.wait_for_step("welcome")
        self.shot("1-welcome")
        self.click(self.wait_for_buttons(1)[0])  # Continue

        self.wait_for_step("claude-install")
        row = self.wait_for_buttons(2)  # Re-check, Next (enabled once found)
        self.shot("2-install-found")
        state = json.loads((self.session.data_dir / "wizard_state.json").read_text())
        self.click(row[1])
        self.wait_for_step("claude-auth")
        # Saved at the step change, with what the install step found.
        state = json.loads((self.session.data_dir / "wizard_state.json").read_text())
        self.assertEqual(state["data"]["claudeVersion"], "2.1.347 (Claude Code)")

        # Signed out: "Not logged in yet." and only Re-check; it stays so.
        time.sleep(10)
        self.assertEqual(len(self.buttons()), 1, "Next must stay disabled without a sign-in")
        self.shot("3-auth-not-signed-in")
        self.click(self.buttons()[0])  # Re-check
        time.sleep(8)
        self.assertEqual(len(self.buttons()), 1)
        self.assertEqual(self.saved_step(), "claude-auth")
        state = json.loads((self.session.data_dir / "wizard_state.json").read_text())
        self.assertFalse(state["data"]["loggedIn"])

    # ----- signed in by key, all steps, resume -----

    def test_all_steps_with_a_key_and_resume(self):
        fake = FakeAnthropic(reply=PHRASE.capitalize() + ".")
        fake.__enter__()
        self.addCleanup(fake.__exit__, None, None, None)
        self.session.env["ANTHROPIC_API_KEY"] = "sk-ant-dummy-for-tests"
        self.session.env["ANTHROPIC_BASE_URL"] = fake.url
        working = self.session.root / "practice"
        working.mkdir()

        self.start_host()
        self.open_wizard_from_tray()
        self.wait_for_step("welcome")
        self.click(self.wait_for_buttons(1)[0])
        self.wait_for_step("claude-install")
        self.click(self.wait_for_buttons(2)[1])
        self.wait_for_step("claude-auth")
        row = self.wait_for_buttons(2)
        self.shot("3-auth-signed-in")
        self.click(row[1])

        self.wait_for_step("working-dir")
        self.shot("4-working-dir")
        self.click(self.wait_for_buttons(1)[0])  # Choose folder
        picker = self.assert_eventually(
            lambda: self.session.window_title_ids("^Choose working directory$"), 20,
            "no folder picker titled 'Choose working directory'")[0]
        time.sleep(1)
        if ARTIFACTS:
            self.session.screenshot(ARTIFACTS / "wizard-4-picker.png")
        # The folder's path typed into the picker's location field, then accepted. The picker
        # opens on "Recent", where a typed location is not taken: "Home" in its sidebar first.
        self.session.xdotool("windowfocus", "--sync", picker, check=False)
        self.session.xdotool("mousemove", "--window", picker, "60", "59", "click", "1")
        time.sleep(0.8)
        self.session.xdotool("key", "ctrl+l")
        time.sleep(0.3)
        self.session.xdotool("type", "--delay", "20", str(working))
        time.sleep(0.5)
        if ARTIFACTS:
            self.session.screenshot(ARTIFACTS / "wizard-4-picker-typed.png")
        # Return takes the typed folder.
        self.session.xdotool("key", "Return")
        self.assert_eventually(
            lambda: not self.session.window_title_ids("^Choose working directory$"), 10,
            "the folder picker stayed open")
        row = self.wait_for_buttons(2)
        self.shot("4-working-dir-chosen")

        # Closed halfway: the setup window goes, the tray item brings the wizard back there.
        request_close(self.session.x.display, self.window)
        self.assert_eventually(lambda: not self.session.setup_window(), 10, "the setup window stayed")
        self.open_wizard_from_tray()
        row = self.wait_for_buttons(2)
        self.assertEqual(self.saved_step(), "working-dir")
        self.shot("4-working-dir-resumed")
        self.click(row[1])

        self.wait_for_step("register")
        self.shot("5-register")
        self.click(self.wait_for_buttons(1)[0])  # Register now
        row = self.wait_for_buttons(2)
        self.shot("5-register-done")
        config = json.loads((self.session.home / ".claude.json").read_text())
        self.assertEqual(config["mcpServers"]["practice-db"],
                         {"args": [str(working) + "/src/practice_db_server.py"],
                          "command": str(self.session.data_dir / "venv" / "bin" / "python")})
        skills = sorted(p.name for p in (BINARY.parent / "resources" / "skills").iterdir() if p.is_dir())
        self.assertEqual(sorted(p.name for p in (self.session.home / ".claude" / "skills").iterdir()),
                         skills)
        self.click(row[1])

        self.wait_for_step("validate")
        self.shot("6-validate")

        # Across a restart: quit from the tray, start again, reopen: the validate step.
        self.session.quit_from_tray()
        self.assertIsNotNone(self.session.wait_for_host_exit(30), "the host did not quit")
        self.start_host()
        self.open_wizard_from_tray()
        self.wait_for_buttons(1)  # Run test
        self.assertEqual(self.saved_step(), "validate")
        self.shot("6-validate-after-restart")
        self.click(self.wait_for_buttons(1)[0])  # Run test
        row = self.wait_for_buttons(2, timeout=70)
        self.shot("6-validate-passed")
        self.assertTrue(any(r[0] == "POST" and r[1].startswith("/v1/messages") for r in fake.requests))
        self.click(row[1])

        self.wait_for_step("done")
        self.shot("7-done")
        dashboards_before = len(self.session.window_title_ids("^Tessaline$"))
        self.click(self.wait_for_buttons(1)[0])  # Launch dashboards
        # The dashboards come forward and the setup window goes.
        self.assert_eventually(lambda: not self.session.setup_window(), 20, "the setup window stayed")
        self.assertGreaterEqual(len(self.session.window_title_ids("^Tessaline$")), dashboards_before)

        # Reopened after finishing: the last step again.
        self.open_wizard_from_tray()
        self.wait_for_buttons(1)
        self.assertEqual(self.saved_step(), "done")
        self.shot("7-done-reopened")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
