#!/usr/bin/env python3
"""Practice dashboard (development stand-in).

A small HTTP server on 127.0.0.1, Python standard library only, that answers the pages and the
settings endpoint the desktop host and its setup page use:

  GET  /, /workshop       the workshop page: the practitioner's name and whether an access code
                          is stored (never the code itself)
  GET  /help              the help page
  GET  /<anything else>   a small page naming the route (dashboard windows open such routes)
  GET  /api/settings      the stored boolean settings as JSON
  PUT  /api/settings      merges a JSON object of booleans into the stored settings
  OPTIONS /api/settings   CORS preflight for the host's setup page

Environment:
  LUMENFOLD_DATA             data directory (required): settings, request log
  LUMENFOLD_CONFIG           settings file (default: config.yaml in the data directory)
  LUMENFOLD_ENV              credentials file (default: .env in the data directory)
  DASHBOARD_PORT             port to listen on (default 9222)
  DASHBOARD_ALLOWED_ORIGINS  comma-separated origins allowed to PUT /api/settings, in addition
                             to the host's own page origin; "null" and "*" are never allowed

Every request is appended to dashboard-requests.log in the data directory as one line:
method, path (without query) and status. Nothing useful is written to standard output.
"""

import argparse
import html
import json
import os
import signal
import sys
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

HOST_PAGE_ORIGIN = "tessaline-app://setup"
DEFAULT_PORT = 9222
SETTINGS_FILE = "dashboard_settings.json"
REQUEST_LOG = "dashboard-requests.log"
MAX_BODY_BYTES = 64 * 1024
CREDENTIAL_KEYS = ("TESSALINE_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY")
NEVER_ALLOWED_ORIGINS = ("null", "*")


class StartupError(Exception):
    pass


def read_text(path):
    """Returns the file's text, or an empty text when it cannot be read."""
    try:
        return Path(path).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return ""


def parse_scalar(raw):
    """Reads a one-line YAML scalar the way the host writes it: double-quoted with backslash
    escapes, single-quoted, or plain with an optional trailing comment."""
    raw = raw.strip()
    if raw.startswith('"'):
        out = []
        i = 1
        while i < len(raw):
            c = raw[i]
            if c == "\\" and i + 1 < len(raw):
                out.append(raw[i + 1])
                i += 2
                continue
            if c == '"':
                break
            out.append(c)
            i += 1
        return "".join(out)
    if raw.startswith("'"):
        out = []
        i = 1
        while i < len(raw):
            if raw[i] == "'":
                if raw[i + 1:i + 2] == "'":
                    out.append("'")
                    i += 2
                    continue
                break
            out.append(raw[i])
            i += 1
        return "".join(out)
    if raw.startswith("#"):
        return ""
    comment = raw.find(" #")
    return (raw if comment < 0 else raw[:comment]).strip()


def text_lines(text):
    """Splits at line feeds only, dropping a carriage return before each, as the host does."""
    return [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]


def practitioner_name(config_text):
    """The first `name:` line of the `practitioner:` section; empty when there is none."""
    in_section = False
    for line in text_lines(config_text):
        if not line or line[0] not in " \t":
            in_section = line.lstrip().startswith("practitioner:")
            continue
        trimmed = line.lstrip(" \t")
        if in_section and trimmed.startswith("name:"):
            return parse_scalar(trimmed[len("name:"):])
    return ""


def access_code_stored(env_text):
    for line in text_lines(env_text):
        for key in CREDENTIAL_KEYS:
            if line.startswith(key + "="):
                if line[len(key) + 1:].strip().strip("'\"").strip():
                    return True
    return False


def allowed_origins_from(environ):
    origins = {HOST_PAGE_ORIGIN}
    for item in environ.get("DASHBOARD_ALLOWED_ORIGINS", "").split(","):
        origin = item.strip().rstrip("/")
        if not origin:
            continue
        if origin in NEVER_ALLOWED_ORIGINS:
            print(f"dashboard: ignoring origin {origin!r} in DASHBOARD_ALLOWED_ORIGINS",
                  file=sys.stderr)
            continue
        origins.add(origin)
    return frozenset(origins)


class Dashboard:
    """Paths and shared state of one server. Safe for use from the request threads."""

    def __init__(self, environ):
        data = environ.get("LUMENFOLD_DATA", "")
        if not data:
            raise StartupError("LUMENFOLD_DATA is not set")
        self.data_dir = Path(data)
        if not self.data_dir.is_dir():
            raise StartupError(f"data directory {self.data_dir} does not exist")
        self.config_path = Path(environ.get("LUMENFOLD_CONFIG") or self.data_dir / "config.yaml")
        self.env_path = Path(environ.get("LUMENFOLD_ENV") or self.data_dir / ".env")
        self.settings_path = self.data_dir / SETTINGS_FILE
        self.log_path = self.data_dir / REQUEST_LOG
        self.allowed_origins = allowed_origins_from(environ)
        port_text = environ.get("DASHBOARD_PORT", "").strip() or str(DEFAULT_PORT)
        if not port_text.isdigit() or not 0 < int(port_text) < 65536:
            raise StartupError(f"DASHBOARD_PORT must be a port number, not {port_text!r}")
        self.port = int(port_text)
        self._settings_lock = threading.Lock()
        self._log_lock = threading.Lock()

    def log_request_line(self, method, path, status):
        # A request line may carry control characters; they are written escaped so that one
        # request stays one line.
        path = "".join(c if " " < c < "\x7f" else f"%{ord(c):02X}" for c in path)
        line = f"{method} {path} {status}\n"
        with self._log_lock:
            try:
                with open(self.log_path, "a", encoding="utf-8") as log:
                    log.write(line)
            except OSError as err:
                print(f"dashboard: cannot write {self.log_path}: {err}", file=sys.stderr)

    def stored_settings(self):
        try:
            stored = json.loads(self.settings_path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return {}
        return stored if isinstance(stored, dict) else {}

    def merge_settings(self, update):
        """Merges update into the stored settings and replaces the file atomically."""
        with self._settings_lock:
            merged = self.stored_settings()
            merged.update(update)
            temporary = self.settings_path.with_name(SETTINGS_FILE + ".tmp")
            temporary.write_text(json.dumps(merged, indent=2, sort_keys=True) + "\n",
                                 encoding="utf-8")
            os.replace(temporary, self.settings_path)


def page(title, body):
    return (
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<title>{html.escape(title)}</title></head>\n<body>\n{body}\n"
        "<nav><a href=\"/workshop\">Workshop</a> · <a href=\"/help\">Help</a></nav>\n"
        "</body></html>\n"
    )


class DashboardHandler(BaseHTTPRequestHandler):
    server_version = "PracticeDashboard/0.1"
    # A client that stops sending ties up only its own thread, and only for this long.
    timeout = 30

    @property
    def dashboard(self):
        return self.server.dashboard

    def route(self):
        return self.path.split("?", 1)[0].split("#", 1)[0]

    # Logging: one line per response in the data directory, nothing on the console.
    def log_request(self, code="-", size="-"):
        method = getattr(self, "command", None) or "-"
        path = self.route() if getattr(self, "path", None) else "-"
        self.dashboard.log_request_line(method, path, int(code) if code != "-" else code)

    def log_message(self, format, *args):  # noqa: A002 (the base class names it so)
        pass

    def send_body(self, status, content_type, body, extra_headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_empty(self, status, extra_headers=()):
        self.send_response(status)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()

    def cors_headers(self):
        """The CORS headers for this request's origin: none unless the origin is allowed."""
        origin = self.headers.get("Origin")
        if origin is None or origin not in self.dashboard.allowed_origins:
            return []
        return [("Access-Control-Allow-Origin", origin), ("Vary", "Origin")]

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        route = self.route()
        if not route.startswith("/"):
            self.send_error(HTTPStatus.BAD_REQUEST)
        elif route in ("/", "/workshop"):
            self.send_html(self.workshop_page())
        elif route == "/help":
            self.send_html(page("Help", "<h1>Help</h1>\n<p>The practice dashboard runs on this "
                                "computer only. Open the Workshop to see today's practice.</p>"))
        elif route == "/api/settings":
            self.send_body(HTTPStatus.OK, "application/json",
                           json.dumps(self.dashboard.stored_settings(), sort_keys=True))
        elif route.startswith("/api/"):
            self.send_body(HTTPStatus.NOT_FOUND, "application/json", '{"error": "not found"}')
        else:
            self.send_html(page(route, f"<h1>Page</h1>\n<p>Route: <code id=\"route\">"
                                       f"{html.escape(route)}</code></p>"))

    def send_html(self, body):
        self.send_body(HTTPStatus.OK, "text/html; charset=utf-8", body)

    def workshop_page(self):
        name = practitioner_name(read_text(self.dashboard.config_path)).strip()
        shown = html.escape(name) if name else "not set yet"
        code = "set" if access_code_stored(read_text(self.dashboard.env_path)) else "not set"
        return page("Workshop", "<h1>Workshop</h1>\n"
                    f"<p>Practitioner: <strong id=\"practitioner\">{shown}</strong></p>\n"
                    f"<p>Access code: <span id=\"access-code\">{code}</span></p>\n"
                    "<p><a id=\"recent-client\" href=\"/clients/7\" target=\"_blank\">"
                    "Recent client</a> \u00b7 <a id=\"website\" href=\"https://example.org/\" "
                    "target=\"_blank\">Practice website</a></p>\n"
                    # Like the real dashboard, the page keeps a little in the browser's storage
                    # (here a count of visits), so that one can see where web views keep it.
                    "<script>localStorage.setItem(\"workshop-visits\", String(Number("
                    "localStorage.getItem(\"workshop-visits\") || 0) + 1));</script>")

    def do_OPTIONS(self):
        if self.route() != "/api/settings":
            self.send_error(HTTPStatus.NOT_FOUND)
            return
        headers = self.cors_headers()
        if headers:
            headers += [("Access-Control-Allow-Methods", "PUT"),
                        ("Access-Control-Allow-Headers", "Content-Type"),
                        ("Access-Control-Max-Age", "600")]
        self.send_empty(HTTPStatus.NO_CONTENT, headers)

    def do_PUT(self):
        if self.route() != "/api/settings":
            self.send_error(HTTPStatus.METHOD_NOT_ALLOWED)
            return
        cors = self.cors_headers()
        # A browser never sends this PUT for a page whose origin the preflight refused; anything
        # else that names a foreign origin is refused here as well.
        if "Origin" in self.headers and not cors:
            self.send_body(HTTPStatus.FORBIDDEN, "application/json",
                           '{"error": "origin not allowed"}')
            return
        length_text = self.headers.get("Content-Length", "")
        if not length_text.isdigit():
            self.send_json_error(HTTPStatus.LENGTH_REQUIRED, "Content-Length required", cors)
            return
        if int(length_text) > MAX_BODY_BYTES:
            self.send_json_error(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "body too large", cors)
            return
        body = self.rfile.read(int(length_text))
        try:
            update = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.send_json_error(HTTPStatus.BAD_REQUEST, "body is not JSON", cors)
            return
        if not isinstance(update, dict) or not all(isinstance(v, bool) for v in update.values()):
            self.send_json_error(HTTPStatus.BAD_REQUEST,
                                 "body must be a JSON object of booleans", cors)
            return
        try:
            self.dashboard.merge_settings(update)
        except OSError as err:
            print(f"dashboard: cannot store settings: {err}", file=sys.stderr)
            self.send_json_error(HTTPStatus.INTERNAL_SERVER_ERROR, "cannot store settings", cors)
            return
        self.send_empty(HTTPStatus.NO_CONTENT, cors)

    def send_json_error(self, status, message, cors):
        self.send_body(status, "application/json", json.dumps({"error": message}), cors)


class DashboardServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 32

    def __init__(self, dashboard):
        self.dashboard = dashboard
        super().__init__(("127.0.0.1", dashboard.port), DashboardHandler)


def stop_on_sigterm(signum, frame):
    raise SystemExit(0)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Practice dashboard (development stand-in).")
    parser.add_argument("--no-open", action="store_true",
                        help="do not open a browser (this stand-in never opens one)")
    parser.parse_args(argv)
    try:
        dashboard = Dashboard(os.environ)
    except StartupError as err:
        print(f"dashboard: {err}", file=sys.stderr)
        return 2
    try:
        server = DashboardServer(dashboard)
    except OSError as err:
        print(f"dashboard: cannot listen on 127.0.0.1:{dashboard.port}: {err}", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
