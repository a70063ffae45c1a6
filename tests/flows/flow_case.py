"""What every flow shares: a fresh session per test (its own X server with a tray host and a
window manager, HOME, XDG folders and data folder), waiting for what the practitioner would see,
and screenshots read back as text.

A flow script is run as: SCRIPT TESSALINE_EXECUTABLE SOURCE_DIR ARTIFACT_DIR [unittest options]
"""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from host_session import HostSession, squeeze, wait_until  # noqa: E402,F401

BINARY = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
SOURCE_DIR = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None


class FlowCase(unittest.TestCase):
    window_manager = True
    session_bus = False

    def setUp(self):
        self.session = HostSession(BINARY, SOURCE_DIR, self.window_manager, self.session_bus)
        self.addCleanup(self.session.close)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)

    def assert_eventually(self, condition, timeout, message):
        if not wait_until(condition, timeout, 0.2):
            self.fail(message + "\nhost stderr:\n" + self.session.host_stderr()[-3000:])

    def dashboard_windows(self):
        """The visible dashboard windows (the tray icon shares their name, not their size)."""
        return self.session.wide_dashboard_windows(400)

    def assert_screen_shows(self, name, texts, window=None, timeout=20):
        """Waits until a screenshot of the window (the whole screen without one) shows every one
        of texts; the last screenshot stays in the artifact folder as NAME.png."""
        path = ARTIFACTS / (name + ".png")
        last = []

        def shown():
            # The enlarged reading only when the plain one misses something: it takes longer.
            for enlarged in (False, True):
                last[:] = [self.session.visible_text(path, window, enlarged)]
                if all(squeeze(text) in squeeze(last[0]) for text in texts):
                    return True
            return False

        if not wait_until(shown, timeout, 0.5):
            self.fail("%s.png does not show %s; it reads:\n%s" % (name, texts, last[0] if last else ""))


def main():
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
