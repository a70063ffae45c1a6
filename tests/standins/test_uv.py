"""The uv stand-in: the host's three invocations end to end, and the failures the host must see."""

import base64
import hashlib
import os
import subprocess
import tempfile
import threading
import unittest
import zipfile
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
UV = ROOT / "binaries" / "uv"
REQUIREMENTS = ROOT / "dashboard" / "requirements.txt"


def build_wheel(directory):
    """Writes a minimal pure-Python wheel (module `standin_probe`) and returns its path."""
    info = "standin_probe-1.0.dist-info"
    files = {
        "standin_probe.py": "VALUE = 42\n",
        f"{info}/METADATA": "Metadata-Version: 2.1\nName: standin-probe\nVersion: 1.0\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                         "Tag: py3-none-any\n",
    }
    record = []
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
        record.append(f"{name},sha256={digest.decode()},{len(text.encode())}")
    files[f"{info}/RECORD"] = "\n".join(record + [f"{info}/RECORD,,"]) + "\n"
    path = Path(directory) / "standin_probe-1.0-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)
    return path


class RecordingIndex(HTTPServer):
    """A package index on loopback that answers 404 and remembers every path asked for."""

    def __init__(self):
        self.paths = []
        index = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                index.paths.append(self.path)
                self.send_error(404)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/simple/"


class UvStandInTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        # A space in the data directory, as in many Windows profile paths.
        self.data = Path(self.tmp.name) / "data dir"
        self.data.mkdir()

    def uv(self, *args, env=None):
        return subprocess.run([str(UV), *map(str, args)], cwd=self.data, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_host_invocations_provision_a_working_environment(self):
        venv = self.data / "venv"
        interpreter = venv / "bin" / "python"
        self.assert_ok(self.uv("python", "install", "3.12"))

        self.assert_ok(self.uv("venv", venv, "--clear", "--python", "3.12"))
        self.assertTrue(interpreter.exists())
        leftover = venv / "leftover.txt"
        leftover.write_text("from an earlier first run")
        self.assert_ok(self.uv("venv", venv, "--clear", "--python", "3.12"))
        self.assertFalse(leftover.exists(), "--clear must replace the environment")

        self.assert_ok(self.uv("pip", "install", "--python", interpreter, "-r", REQUIREMENTS))

        # A local wheel proves that pip really installs, offline, into the target environment.
        requirements = self.data / "probe-requirements.txt"
        requirements.write_text(f"# local only\n{build_wheel(self.tmp.name)}\n")
        self.assert_ok(self.uv("pip", "install", "--python", interpreter, "-r", requirements))
        probe = subprocess.run([str(interpreter), "-c",
                                "import standin_probe; print(standin_probe.VALUE)"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(probe.stdout.strip(), "42", probe.stderr)

    def test_failures_exit_non_zero(self):
        venv = self.data / "venv"
        self.assert_ok(self.uv("venv", venv, "--clear", "--python", "3.12"))
        interpreter = venv / "bin" / "python"
        unavailable = self.data / "unavailable.txt"
        unavailable.write_text("package-that-is-not-anywhere==1.0\n")
        # pip is pointed at an index on loopback; working offline, it must never ask it.
        index = RecordingIndex()
        self.addCleanup(index.close)
        env = dict(os.environ, PIP_INDEX_URL=index.url)
        for name, args in [
                ("missing requirements file", ["pip", "install", "--python", interpreter,
                                               "-r", self.data / "absent.txt"]),
                ("package not available offline", ["pip", "install", "--python", interpreter,
                                                   "-r", unavailable]),
                ("interpreter missing", ["pip", "install", "--python",
                                         self.data / "nope" / "python", "-r", REQUIREMENTS])]:
            with self.subTest(name):
                result = self.uv(*args, env=env)
                self.assertNotEqual(result.returncode, 0)
                self.assertNotEqual(result.returncode, 2, "an operation failure, not a usage error")
        self.assertEqual(index.paths, [])

    def test_unknown_invocations_exit_2_with_a_message(self):
        for args in [[], ["frobnicate"], ["python", "list"], ["python", "install"],
                     ["python", "install", "2.7"], ["venv"],
                     ["venv", "v", "--seed", "--python", "3.12"],
                     ["venv", "v", "--clear"], ["pip", "install", "-r", REQUIREMENTS],
                     ["pip", "install", "--python", "python3"], ["pip", "uninstall", "x"]]:
            with self.subTest(args=args):
                result = self.uv(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn("uv", result.stderr)
        self.assertFalse((self.data / "v").exists())

    def test_missing_python_fails_with_a_clear_message(self):
        env = dict(os.environ, PATH=str(self.data))  # a PATH without python3
        for args in [["python", "install", "3.12"],
                     ["venv", self.data / "venv", "--clear", "--python", "3.12"]]:
            with self.subTest(args=args):
                result = self.uv(*args, env=env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("python3 not found", result.stderr)
        self.assertFalse((self.data / "venv").exists())


if __name__ == "__main__":
    unittest.main()
