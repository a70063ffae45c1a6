"""End-to-end check of the signed self-update in the real host.

Usage: update_e2e.py LAUNCHER NEXT_LAUNCHER UPDATE_TEST_MODULE SECRET_KEY SOURCE_DIR [ARTIFACT_DIR]

A copy of the program (the launcher, the host module built with the test's key as its trusted
key, resources/, uv) is laid out as a program folder that updates itself. A newer release of the
same program (its launcher NEXT_LAUNCHER, the build's launcher built as the next version), packed
and signed by scripts/make-release with the test's secret key, is served at the endpoint of the
built-in configuration. The endpoint's host resolves to 127.0.0.1 through a
bind-mounted hosts file, and the server's certificate comes from a test authority that a
bind-mounted CA bundle holds; the host's TLS checks are the shipped ones. That is why the test
runs in network and mount namespaces of its own, as root (it is skipped otherwise).

Checked: the update lines of updater.log and standard error, the program folder switched to the
new version, the tray's "↻ Restart to apply update" item as the screen shows it (the open menu
read back by OCR) and its tooltip (screenshots in ARTIFACT_DIR: update-tray-tooltip.png,
update-tray-menu.png, update-restarted.png), and that the item restarts the host as the new
version, which the launcher reports in updater.log.
"""

import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from pathlib import Path
from urllib.parse import urlsplit

NAMESPACE_MARK = "TESSALINE_UPDATE_E2E_IN_NAMESPACE"
SKIP = 77


def enter_namespaces():
    """Runs this script again inside new network and mount namespaces; returns inside them."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: needs root and unshare for its own network and mount namespaces")
        sys.exit(SKIP)
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: cannot make network and mount namespaces:", probe.stderr.decode().strip())
        sys.exit(SKIP)
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], env)


enter_namespaces()

LAUNCHER, NEXT_LAUNCHER, MODULE, SECRET_KEY, SOURCE_DIR = (Path(a) for a in sys.argv[1:6])
ARTIFACTS = Path(sys.argv[6]) if len(sys.argv) > 6 else None
sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import HostSession, wait_until  # noqa: E402

CONFIG = json.loads((SOURCE_DIR / "config" / "app.json").read_text())
RUNNING = CONFIG["version"]
major, minor, patch = RUNNING.split(".")
NEWER = "%s.%s.%d" % (major, minor, int(patch) + 1)
ENDPOINT = urlsplit(CONFIG["plugins"]["updater"]["endpoints"][0])


def run(*args, **kwargs):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)


def make_certificates(dir):
    """A test authority and a certificate for the endpoint's host signed by it."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Tessaline update test authority", "-keyout", dir / "ca.key",
        "-out", dir / "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + ENDPOINT.hostname,
        "-keyout", dir / "server.key", "-out", dir / "server.csr")
    (dir / "server.ext").write_text("subjectAltName=DNS:%s\n" % ENDPOINT.hostname)
    run("openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem",
        "-CAkey", dir / "ca.key", "-CAcreateserial", "-days", "2", "-out", dir / "server.pem",
        "-extfile", dir / "server.ext")


def lay_out_program(dir, version, launcher):
    """The whole program as the build leaves it, with the test's host module and `version`."""
    dir.mkdir(parents=True)
    shutil.copy2(launcher, dir / "tessaline")
    shutil.copy2(MODULE, dir / "libtessaline_host.so")
    shutil.copy2(LAUNCHER.parent / "uv", dir / "uv")
    shutil.copytree(LAUNCHER.parent / "resources", dir / "resources", symlinks=True)
    (dir / "version").write_text(version + "\n")


def update_lines(log_text):
    """The messages of updater.log (time stamps dropped) that the update flow writes."""
    lead_ins = ("Checking for updates", "Update", "Up to date", "Install failed", "Started v")
    messages = [line.split("  ", 1)[1] for line in log_text.splitlines() if "  " in line]
    return [m for m in messages if m.startswith(lead_ins)]


# The tray menu once the update is installed (compared by letters and digits: the arrow and the
# dots are left out).
MENU_AFTER_UPDATE = ["Restart to apply update", "Open Tessaline", "Add access token",
                     "Set up Claude Code (optional)", "Quit"]



def build_id(binary):
    notes = subprocess.run(["readelf", "-n", str(binary)], check=True, capture_output=True,
                           text=True).stdout
    return notes.split("Build ID: ")[1].split()[0]

class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="tessaline-update-e2e-"))
        self.addCleanup(shutil.rmtree, self.root, True)

        # The name of the endpoint and the system's CA bundle, as this test's namespace sees them.
        certs = self.root / "certs"
        certs.mkdir()
        make_certificates(certs)
        hosts = self.root / "hosts"
        hosts.write_text("127.0.0.1 localhost\n127.0.0.1 %s\n" % ENDPOINT.hostname)
        run("mount", "--bind", hosts, "/etc/hosts")
        run("mount", "--bind", certs / "ca.pem", "/etc/ssl/certs/ca-certificates.crt")

        # The installed program and the release the endpoint offers.
        self.program = self.root / "program"
        lay_out_program(self.program / "versions" / RUNNING, RUNNING, LAUNCHER)
        (self.program / "current").symlink_to(Path("versions") / RUNNING)
        stage = self.root / "release-build"
        lay_out_program(stage, NEWER, NEXT_LAUNCHER)
        served = self.root / "served"
        published = served / ENDPOINT.path.lstrip("/").rsplit("/", 1)[0]
        base_url = "https://%s/%s" % (ENDPOINT.netloc, published.relative_to(served))
        run(SOURCE_DIR / "scripts" / "make-release", "--secret-key", SECRET_KEY,
            "--base-url", base_url, "--build", stage, "--out", published,
            "--notes", "end-to-end test release")
        self.assertTrue((served / ENDPOINT.path.lstrip("/")).is_file())
        self.release_archive = published / ("tessaline-%s-linux-x86_64.tar.gz" % NEWER)

        self.server = subprocess.Popen(
            [sys.executable, str(SOURCE_DIR / "tests" / "update" / "https_server.py"),
             str(certs / "server.pem"), str(certs / "server.key"), str(served),
             str(ENDPOINT.port or 443)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_server)
        self.assertTrue(self.server.stdout.readline().startswith("port"))

        self.session = HostSession(self.program / "current" / "tessaline", SOURCE_DIR)
        self.addCleanup(self.session.close)
        for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                     "ALL_PROXY", "no_proxy", "NO_PROXY"):
            self.session.env.pop(name, None)

    def stop_server(self):
        self.server.stdin.close()
        self.server.wait(10)
        self.server.stdout.close()

    def assert_eventually(self, condition, timeout, message):
        value = wait_until(condition, timeout, interval=0.2)
        if not value:
            self.fail(message + "\nupdater.log:\n" + self.updater_log() + "\nhost stderr:\n" +
                      self.session.host_stderr())
        return value

    def updater_log(self):
        try:
            return (self.session.data_dir / "updater.log").read_text()
        except OSError:
            return ""

    def workshop_loads(self):
        return self.session.requests().count(("GET", "/workshop"))

    def uncover_tray(self):
        """Moves the dashboard windows (the tray icon shares their name, not their size) below
        the tray host at the top of the screen; there is no window manager to keep it on top."""
        for window in self.session.dashboard_windows():
            geometry = self.session.xdotool("getwindowgeometry", "--shell", window, check=False)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(values.get("WIDTH", "0")) >= 400:
                self.session.xdotool("windowmove", window, "0", "120", check=False)
        time.sleep(0.5)

    def tray_icon_point(self):
        for tray in self.session.xdotool("search", "--class", "trayer", check=False).split():
            geometry = self.session.xdotool("getwindowgeometry", "--shell", tray)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(values.get("WIDTH", "0")) >= 16:
                return int(values["X"]) + 12, int(values["Y"]) + 12
        self.fail("the tray host shows no icon")

    def screenshot(self, name):
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            self.session.screenshot(ARTIFACTS / name)

    def running_launchers(self):
        """The versions whose launcher runs with this session's data folder."""
        versions = set()
        needle = ("XDG_DATA_HOME=" + str(self.session.data_home)).encode()
        for entry in Path("/proc").iterdir():
            try:
                if needle not in (entry / "environ").read_bytes().split(b"\0"):
                    continue
                exe = Path(os.readlink(entry / "exe"))
            except OSError:
                continue
            if exe.name == "tessaline" and exe.parent.parent == self.program / "versions":
                versions.add(exe.parent.name)
        return versions

    def test_an_update_is_installed_shown_in_the_tray_and_runs_after_restart(self):
        s = self.session
        s.prepare_complete_install()
        s.start()
        self.assert_eventually(lambda: self.workshop_loads() >= 1, 60,
                               "the dashboard never came up")
        self.assertEqual(self.running_launchers(), {RUNNING})

        # One check 60 s after the start: found, downloaded, verified and installed.
        self.assert_eventually(lambda: "Update installed — restart to apply." in self.updater_log(),
                               150, "the update was not installed")
        self.assertEqual(update_lines(self.updater_log()), [
            "Checking for updates (current v%s)" % RUNNING,
            "Update available: v%s" % NEWER,
            "Update installed — restart to apply.",
        ])
        stderr = s.host_stderr()
        self.assertIn("[tessaline] Downloading update: ", stderr)
        self.assertIn("[tessaline] Download complete, installing…", stderr)
        self.assertLess(stderr.index("Update available: v"),
                        stderr.index("[tessaline] Download complete, installing…"))
        self.assertEqual(os.readlink(self.program / "current"), str(Path("versions") / NEWER))
        self.assertEqual(os.readlink(self.program / "previous"), str(Path("versions") / RUNNING))
        self.assertEqual((self.program / "versions" / NEWER / "version").read_text().strip(), NEWER)
        # The release's binaries, as make-release packed them (stripped), made from the builds
        # under test (the same build IDs).
        with tarfile.open(self.release_archive) as release:
            for name, built in (("libtessaline_host.so", MODULE), ("tessaline", NEXT_LAUNCHER)):
                installed = self.program / "versions" / NEWER / name
                self.assertEqual(installed.read_bytes(), release.extractfile("./" + name).read(),
                                 name)
                self.assertEqual(build_id(installed), build_id(built), name)
        self.assertFalse(list(s.data_dir.glob("update-download*")), "the download was kept")

        # The tray: the tooltip on hover, then the menu with the status item on top.
        time.sleep(1)
        self.uncover_tray()
        x, y = self.tray_icon_point()
        s.xdotool("mousemove", str(x), str(y))
        time.sleep(3)
        self.screenshot("update-tray-tooltip.png")
        # Its first item restarts the host: the old launcher gives way to the new version's. On a
        # loaded machine the click that should open the menu is sometimes lost (the tooltip is
        # still up), so an attempt that started nothing is dismissed and made again.
        loads_before = self.workshop_loads()
        started = "Started v%s after the update" % NEWER
        menu_shot = (ARTIFACTS or s.root) / "update-tray-menu.png"
        menu_seen = False
        for attempt in range(3):
            s.xdotool("mousemove", str(x), str(y))
            s.xdotool("click", "1")
            # The open menu, read back from the screen: the status item above the usual ones.
            if not wait_until(lambda: s.shows(menu_shot, MENU_AFTER_UPDATE), 10, interval=0.5):
                s.xdotool("key", "Escape")
                continue
            menu_seen = True
            s.xdotool("key", "Down")
            time.sleep(0.2)
            s.xdotool("key", "Return")
            if wait_until(lambda: started in self.updater_log(), 30, interval=0.2):
                break
            s.xdotool("key", "Escape")
        if not menu_seen:
            self.fail("the tray menu never showed %s; the last screenshot read:\n%s"
                      % (MENU_AFTER_UPDATE, s.visible_text(menu_shot)))
        self.assert_eventually(lambda: started in self.updater_log(), 60,
                               "the new version did not report its start")
        self.assert_eventually(lambda: self.running_launchers() == {NEWER}, 30,
                               "the new version's launcher is not the one running")
        self.assertIsNone(s.host.poll(), "the restart ended the host")
        self.assert_eventually(lambda: self.workshop_loads() > loads_before, 60,
                               "the restarted host did not bring the dashboard back")
        self.assertNotIn("Install failed", self.updater_log())
        self.assertFalse((self.program / "versions" / NEWER / "unconfirmed").exists())
        time.sleep(1)
        self.uncover_tray()
        self.screenshot("update-restarted.png")

        # Quit (the restarted tray has no status item) leaves nothing running.
        # As above, a click the loaded tray host lost is made again.
        code = None
        for _ in range(3):
            s.quit_from_tray()
            code = s.wait_for_host_exit(20)
            if code is not None:
                break
            s.xdotool("key", "Escape")
            self.uncover_tray()
        self.assertEqual(code, 0, s.host_stderr())
        self.assert_eventually(lambda: not s.server_pids(), 5,
                               "a dashboard server outlived the host")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
