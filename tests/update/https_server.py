#!/usr/bin/env python3
"""A small HTTPS file server on 127.0.0.1 for the update tests.

Usage: https_server.py CERT KEY ROOT [PORT]

Serves the files under ROOT (on PORT, or a free port when none is given). Prints "port <n>" on standard output once it listens, and ends
when its standard input is closed (so it never outlives the test that started it). A query
changes how a file is served:

  ?status=<code>   answers with that status and a short body instead of the file
  ?stall=1         sends the headers and the first bytes, then nothing more
  ?truncate=1      announces the whole length, sends half of the file and closes
  ?nolength=1      sends the file without a Content-Length (closing to end it)
  ?trickle=1       announces the whole length, then sends one byte every 0.9 s
  ?endless=1       announces 512 MiB and sends 4 KiB every 50 ms until the client goes
"""

import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_slowly(self, pieces, pause):
        """Sends the pieces one by one, `pause` seconds apart, until the client hangs up."""
        try:
            for piece in pieces:
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if "status" in query:
            body = b"status page\n"
            self.send_response(int(query["status"][0]))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        path = os.path.join(self.server.root, urllib.parse.unquote(url.path).lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        if "nolength" in query:
            self.send_header("Connection", "close")
            self.end_headers()
            for start in range(0, len(data), 4096):
                self.wfile.write(data[start:start + 4096])
            self.close_connection = True
            return
        if "endless" in query:
            self.send_header("Content-Length", str(512 << 20))
            self.end_headers()
            self.send_slowly([data[:4096]] * (512 << 8), 0.05)
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if "trickle" in query:
            self.send_slowly([data[i:i + 1] for i in range(len(data))], 0.9)
            return
        if "stall" in query:
            self.wfile.write(data[:16])
            self.wfile.flush()
            time.sleep(60)
            return
        if "truncate" in query:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)


def main():
    cert, key, root = sys.argv[1:4]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.root = root
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port", server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
