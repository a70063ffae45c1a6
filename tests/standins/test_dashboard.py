"""The practice dashboard stand-in, run as the host runs it: a child process serving on loopback."""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DASHBOARD = ROOT / "dashboard"
SERVER = DASHBOARD / "src" / "combined_dashboard.py"
HOST_ORIGIN = "tessaline-app://setup"
PAGE_ORIGIN = "http://127.0.0.1:47123"  # the page tests' own origin, added by variable
SECRET = "secret-access-code-123"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_env(data, port, **extra):
    env = dict(os.environ)
    # Names other than the defaults, so that the server is seen to follow the variables.
    env.update(LUMENFOLD_DATA=str(data), LUMENFOLD_CONFIG=str(data / "settings.yaml"),
               LUMENFOLD_ENV=str(data / "credentials.env"), DASHBOARD_PORT=str(port))
    env.update(extra)
    return env


def listening_addresses(port):
    """Local addresses of the listening TCP sockets on port, from the kernel's tables."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            address, port_hex = fields[1].split(":")
            if int(port_hex, 16) == port and fields[3] == "0A":
                found.append(address)
    return found


class DashboardServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = Path(cls.tmp.name)
        # The settings file as the host leaves it: the template with the name line rewritten.
        config = (DASHBOARD / "config.example.yaml").read_text(encoding="utf-8")
        config = config.replace('  name: ""', '  name: "Ann \\"Annie\\" O\\\\Neil <b>&"', 1)
        (cls.data / "settings.yaml").write_text(config, encoding="utf-8")
        cls.port = free_port()
        cls.proc = subprocess.Popen(
            [sys.executable, str(SERVER), "--no-open"], cwd=DASHBOARD,
            env=server_env(cls.data, cls.port,
                           DASHBOARD_ALLOWED_ORIGINS=f" {PAGE_ORIGIN}/ ,null,*"),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.proc.poll() is not None or time.monotonic() > deadline:
                    cls.proc.kill()
                    stderr = cls.proc.stderr.read().decode()
                    raise RuntimeError("dashboard did not start: " + stderr)
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=5)
        cls.proc.stderr.close()
        cls.tmp.cleanup()

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def put_settings(self, body, origin=HOST_ORIGIN):
        headers = {"Content-Type": "application/json"}
        if origin is not None:
            headers["Origin"] = origin
        return self.request("PUT", "/api/settings", headers, body)

    def stored_settings(self):
        path = self.data / "dashboard_settings.json"
        return json.loads(path.read_text()) if path.exists() else {}

    def test_listens_on_loopback_only(self):
        addresses = listening_addresses(self.port)
        self.assertTrue(addresses)
        self.assertEqual(set(addresses), {"0100007F"})  # 127.0.0.1 in the kernel's byte order

    def test_workshop_shows_the_name_and_only_whether_a_code_is_stored(self):
        for env_text, shown in [(f"TESSALINE_TOKEN=\nANTHROPIC_API_KEY={SECRET}\n", "set"),
                                ("TESSALINE_TOKEN=\nANTHROPIC_API_KEY=  \n# OPENAI_API_KEY=x\n",
                                 "not set")]:
            (self.data / "credentials.env").write_text(env_text)
            for path in ("/", "/workshop"):
                with self.subTest(path=path, shown=shown):
                    status, headers, body = self.request("GET", path)
                    self.assertEqual(status, 200)
                    self.assertIn("text/html", headers["Content-Type"])
                    self.assertIn("Ann &quot;Annie&quot; O\\Neil &lt;b&gt;&amp;", body)
                    self.assertIn(f'<span id="access-code">{shown}</span>', body)
                    self.assertNotIn(SECRET, body)

    def test_help_and_other_routes(self):
        status, _, body = self.request("GET", "/help")
        self.assertEqual(status, 200)
        self.assertIn("<h1>Help</h1>", body)
        for path, shown in [("/clients/7", "/clients/7"),
                            ("/notes/<script>?q=1#top", "/notes/&lt;script&gt;")]:
            with self.subTest(path=path):
                status, _, body = self.request("GET", path)
                self.assertEqual(status, 200)
                self.assertIn(f'<code id="route">{shown}</code>', body)
                self.assertNotIn("<script>", body)

    def test_preflight_answers_allowed_origins_only(self):
        for origin, allowed in [(HOST_ORIGIN, True), (PAGE_ORIGIN, True),
                                ("http://evil.example", False), ("null", False), ("*", False),
                                (HOST_ORIGIN + "/", False), ("tessaline-app://other", False)]:
            with self.subTest(origin=origin):
                status, headers, _ = self.request("OPTIONS", "/api/settings", {
                    "Origin": origin, "Access-Control-Request-Method": "PUT",
                    "Access-Control-Request-Headers": "content-type"})
                self.assertIn(status, range(200, 300))
                cors = {k.lower(): v for k, v in headers.items()
                        if k.lower().startswith("access-control-")}
                if allowed:
                    self.assertEqual(cors["access-control-allow-origin"], origin)
                    self.assertIn("PUT", cors["access-control-allow-methods"])
                    self.assertIn("content-type", cors["access-control-allow-headers"].lower())
                else:
                    self.assertEqual(cors, {})

    def test_put_settings_merges_booleans(self):
        status, headers, _ = self.put_settings(b'{"gcal_client_invitations": true}')
        self.assertIn(status, (200, 204))
        self.assertEqual(headers["Access-Control-Allow-Origin"], HOST_ORIGIN)
        status, headers, _ = self.put_settings(b'{"telemetry_heartbeat": false}', PAGE_ORIGIN)
        self.assertIn(status, (200, 204))
        self.assertEqual(headers["Access-Control-Allow-Origin"], PAGE_ORIGIN)
        expected = {"gcal_client_invitations": True, "telemetry_heartbeat": False}
        self.assertLessEqual(expected.items(), self.stored_settings().items())
        status, _, body = self.request("GET", "/api/settings")
        self.assertEqual(json.loads(body), self.stored_settings())

    def test_put_settings_refuses_bad_bodies_and_foreign_origins(self):
        before = self.stored_settings()
        for body, origin, expected in [
                (b"not json", HOST_ORIGIN, 400),
                (b"\xff\xfe", HOST_ORIGIN, 400),
                (b"", HOST_ORIGIN, 400),
                (b"[true]", HOST_ORIGIN, 400),
                (b'{"telemetry_heartbeat": "yes"}', HOST_ORIGIN, 400),
                (b'{"telemetry_heartbeat": 1}', HOST_ORIGIN, 400),
                (b'{"forged_by_foreign_page": true}', "http://evil.example", 403),
                (b'{"forged_by_foreign_page": true}', "null", 403)]:
            with self.subTest(body=body, origin=origin):
                status, headers, _ = self.put_settings(body, origin)
                self.assertEqual(status, expected)
                if origin == HOST_ORIGIN:
                    self.assertEqual(headers["Access-Control-Allow-Origin"], HOST_ORIGIN)
                else:
                    self.assertIsNone(headers["Access-Control-Allow-Origin"])
        self.assertEqual(self.stored_settings(), before)

    def test_request_log_has_method_path_and_status(self):
        self.request("GET", "/log-probe?token=abc")
        self.put_settings(b"{broken", HOST_ORIGIN)
        self.request("OPTIONS", "/api/settings", {"Origin": HOST_ORIGIN})
        lines = (self.data / "dashboard-requests.log").read_text().splitlines()
        for line in ["GET /log-probe 200", "PUT /api/settings 400", "OPTIONS /api/settings 204"]:
            self.assertIn(line, lines)
        self.assertFalse(any("token=abc" in line for line in lines))

    def test_a_stalled_client_does_not_block_others(self):
        with socket.create_connection(("127.0.0.1", self.port)) as stalled:
            stalled.sendall(b"GET /workshop HTTP/1.1\r\nHost: 127")
            started = time.monotonic()
            status, _, _ = self.request("GET", "/help")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - started, 3)


class DashboardStartupTest(unittest.TestCase):
    def run_server(self, env):
        return subprocess.run([sys.executable, str(SERVER), "--no-open"], cwd=DASHBOARD, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)

    def test_bad_environment_or_busy_port_ends_the_server(self):
        with tempfile.TemporaryDirectory() as tmp, socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            data = Path(tmp)
            no_data = server_env(data, free_port())
            del no_data["LUMENFOLD_DATA"]
            for name, env, code in [
                    ("no data directory", no_data, 2),
                    ("missing data directory", server_env(data / "absent", free_port()), 2),
                    ("bad port", server_env(data, "ninety"), 2),
                    ("port in use", server_env(data, busy.getsockname()[1]), 1)]:
                with self.subTest(name):
                    result = self.run_server(env)
                    self.assertEqual(result.returncode, code)
                    self.assertTrue(result.stderr.strip())


if __name__ == "__main__":
    unittest.main()
