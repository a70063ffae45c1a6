"""The Debian package as a practitioner's machine gets it: cpack makes it from the build, dpkg-deb
unpacks it into an empty root, and the program installed there starts from a fresh HOME: its
setup window shows, first-run provisioning runs the packaged uv on the packaged resources up to the
database, and Quit in the tray ends it with nothing left running. The package also passes lintian
without an error, carries no maintainer scripts, and its binaries' debug information is in the
separate tessaline-dbgsym package.

Usage: deb_test.py BUILD_DIR SOURCE_DIR [ARTIFACT_DIR]
It starts its own X server, with a tray host, and a session bus of its own for the program.
"""

import configparser
import filecmp
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD, SOURCE = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
ARTIFACTS = Path(sys.argv[3]) if len(sys.argv) > 3 else None
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
from host_session import HostSession, wait_until  # noqa: E402

VERSION = json.loads((SOURCE / "config" / "app.json").read_text())["version"]


def png_size(path):
    header = Path(path).read_bytes()[:24]
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", header[16:24])


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tessaline-deb-"))
        made = subprocess.run([os.environ.get("CPACK", "cpack"), "-G", "DEB", "-B", str(cls.work / "out"), "--config",
                               str(BUILD / "CPackConfig.cmake")], cwd=BUILD, capture_output=True,
                              text=True)
        if made.returncode != 0:
            raise RuntimeError("cpack failed:\n" + made.stdout + made.stderr)
        cls.deb = cls.work / "out" / ("tessaline_%s_amd64.deb" % VERSION)
        cls.dbgsym = cls.work / "out" / ("tessaline-dbgsym_%s_amd64.ddeb" % VERSION)
        cls.root = cls.work / "root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def control(self):
        text = subprocess.run(["dpkg-deb", "-f", str(self.deb)], check=True, capture_output=True,
                              text=True).stdout
        fields = {}
        for line in text.splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        return fields

    def test_control_names_the_version_and_what_the_program_needs(self):
        fields = self.control()
        self.assertEqual(fields["Package"], "tessaline")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        depends = [part.split()[0] for part in fields["Depends"].split(",")]
        # From the libraries the binaries link, and what the host starts as programs.
        for needed in ("libwxgtk-webview3.2-1", "libayatana-appindicator3-1", "libsodium23",
                       "xdg-utils", "python3", "python3-venv"):
            self.assertIn(needed, depends)

    def test_layout_of_the_installed_program(self):
        usr = self.root / "usr"
        program = usr / "lib" / "tessaline"
        # The link in PATH and the resources folder resolve inside the package.
        self.assertEqual((usr / "bin" / "tessaline").resolve(), program / "tessaline")
        self.assertEqual((program / "resources").resolve(), usr / "share" / "tessaline")
        for name in ("tessaline", "uv"):
            self.assertTrue((program / name).stat().st_mode & 0o111, name + " is not executable")
        self.assertTrue((program / "libtessaline_host.so").is_file())
        self.assertEqual((program / "version").read_text().strip(), VERSION)
        # Without a real uv given at configure time the stand-in ships.
        self.assertTrue(filecmp.cmp(program / "uv", SOURCE / "binaries" / "uv", shallow=False))
        resources = program / "resources"
        for name in ("requirements.txt", "config.example.yaml", ".env.example",
                     "scripts/first_run_setup.py", "src/combined_dashboard.py",
                     "skills/session-summary", "icons/32x32.png", "icons/128x128.png",
                     "icons/128x128@2x.png", "icons/hicolor/22x22/apps/tessaline.png"):
            self.assertTrue((resources / name).exists(), name + " is missing")
        # The icons are in the system's theme once; the program's icons/ only links there.
        theme = usr / "share" / "icons" / "hicolor"
        self.assertEqual((resources / "icons" / "hicolor").resolve(), theme)
        for name in ("16x16", "22x22", "32x32", "48x48", "128x128"):
            self.assertEqual((resources / "icons" / (name + ".png")).resolve(),
                             theme / name / "apps" / "tessaline.png")
        icon_files = [p for p in usr.rglob("*") if p.is_file() and not p.is_symlink()
                      and p.suffix in (".png", ".svg", ".ico", ".icns")]
        self.assertEqual(sorted(str(p.relative_to(theme)) for p in icon_files),
                         ["128x128/apps/tessaline.png", "16x16/apps/tessaline.png",
                          "22x22/apps/tessaline.png", "256x256/apps/tessaline.png",
                          "32x32/apps/tessaline.png", "48x48/apps/tessaline.png",
                          "scalable/apps/tessaline.svg"])
        sizes = {"16x16": (16, 16), "22x22": (22, 22), "32x32": (32, 32), "48x48": (48, 48),
                 "128x128": (128, 128), "256x256": (256, 256)}
        for folder, size in sizes.items():
            icon = usr / "share" / "icons" / "hicolor" / folder / "apps" / "tessaline.png"
            self.assertEqual(png_size(icon), size, folder)
        self.assertTrue((usr / "share/icons/hicolor/scalable/apps/tessaline.svg").exists())

    def test_lintian_finds_no_error(self):
        checked = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit",
                                  str(self.deb)], capture_output=True, text=True)
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_no_maintainer_scripts_and_the_documents_debian_asks_for(self):
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(self.deb)], check=True,
                                 capture_output=True).stdout
        names = subprocess.run(["tar", "-t"], input=control, check=True,
                               capture_output=True).stdout.decode().split()
        # Without a postrm (and without conffiles) `apt-get remove` leaves nothing to purge.
        self.assertEqual(sorted(n.lstrip("./") for n in names if n.strip("./")),
                         ["control", "md5sums"])
        doc = self.root / "usr" / "share" / "doc" / "tessaline"
        self.assertTrue((doc / "copyright").read_text().startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        changelog = subprocess.run(["gzip", "-dc", str(doc / "changelog.gz")], check=True,
                                   capture_output=True, text=True).stdout
        self.assertTrue(changelog.startswith("tessaline (%s) " % VERSION), changelog)

    def test_binaries_are_stripped_and_their_debug_information_is_in_dbgsym(self):
        self.assertTrue(self.dbgsym.is_file(), "no %s" % self.dbgsym.name)
        debug_root = self.work / "dbgsym"
        subprocess.run(["dpkg-deb", "-x", str(self.dbgsym), str(debug_root)], check=True)
        fields = subprocess.run(["dpkg-deb", "-f", str(self.dbgsym), "Package", "Depends"],
                                check=True, capture_output=True, text=True).stdout
        self.assertIn("Package: tessaline-dbgsym", fields)
        self.assertIn("tessaline (= %s)" % VERSION, fields)
        for name in ("libtessaline_host.so", "tessaline"):
            binary = self.root / "usr" / "lib" / "tessaline" / name
            sections = subprocess.run(["readelf", "-S", "-W", str(binary)], check=True,
                                      capture_output=True, text=True).stdout
            self.assertNotIn(".debug_info", sections, name + " is not stripped")
            self.assertIn(".gnu_debuglink", sections)
            notes = subprocess.run(["readelf", "-n", str(binary)], check=True,
                                   capture_output=True, text=True).stdout
            build_id = notes.split("Build ID: ")[1].split()[0]
            debug = (debug_root / "usr" / "lib" / "debug" / ".build-id" / build_id[:2] /
                     (build_id[2:] + ".debug"))
            self.assertTrue(debug.is_file(), "no debug file for " + name)
            debug_sections = subprocess.run(["readelf", "-S", "-W", str(debug)], check=True,
                                            capture_output=True, text=True).stdout
            self.assertIn(".debug_info", debug_sections, name)

    def test_desktop_entry_claims_the_link_scheme(self):
        entry = self.root / "usr" / "share" / "applications" / "tessaline.desktop"
        checked = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True,
                                 text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(entry)
        desktop = parser["Desktop Entry"]
        self.assertIn("x-scheme-handler/tessaline", desktop["MimeType"].split(";"))
        # The link reaches the program as its argument, and the program is the one in PATH.
        self.assertEqual(desktop["Exec"], "tessaline %u")
        self.assertEqual(desktop["Icon"], "tessaline")

    def test_installed_program_starts_and_provisions(self):
        session = HostSession(self.root / "usr" / "bin" / "tessaline", SOURCE)
        self.addCleanup(session.close)
        # The program gets a session bus, as on a desktop; the tray host keeps the environment
        # the other end-to-end tests give it.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.terminate)
        session.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        session.start()
        window = wait_until(session.setup_window, 60, interval=0.3)
        self.assertTrue(window, "no setup window; stderr:\n" + session.host_stderr())
        # The packaged uv made the environment and ran the packaged database script.
        database = session.data_dir / "practice.db"
        self.assertTrue(wait_until(database.exists, 180, interval=0.5),
                        "provisioning did not reach the database; stderr:\n" + session.host_stderr())
        if ARTIFACTS:
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            session.screenshot(ARTIFACTS / "installed-first-run.png")
        # The package's desktop entry claims the links: the program writes no handler of its own
        # into the user's folders.
        self.assertFalse((session.data_home / "applications").exists())

        session.quit_from_tray()
        self.assertEqual(session.wait_for_host_exit(30), 0, session.host_stderr())
        self.assertEqual(session.server_pids(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
