"""A small stand-in for Anthropic's Messages API on 127.0.0.1, for tests that run Claude Code
against it (ANTHROPIC_BASE_URL). It answers every message request with one fixed text reply,
streamed as server-sent events when the request asks for a stream; in `silent` mode it takes
requests and never answers them."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeAnthropic:
    def __init__(self, reply="", silent=False):
        self.reply = reply
        self.silent = silent
        self.requests = []  # (method, path, body as parsed JSON or None)
        self._release = threading.Event()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _body(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    return json.loads(raw) if raw else None
                except ValueError:
                    return None

            def do_GET(self):
                fake.requests.append(("GET", self.path, None))
                self._send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "no"}})

            def do_HEAD(self):
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                body = self._body()
                fake.requests.append(("POST", self.path, body))
                if fake.silent:
                    fake._release.wait(120)
                    self.close_connection = True
                    return
                if not self.path.startswith("/v1/messages") or self.path.startswith("/v1/messages/count_tokens"):
                    if self.path.startswith("/v1/messages/count_tokens"):
                        self._send_json(200, {"input_tokens": 10})
                    else:
                        self._send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "no"}})
                    return
                model = (body or {}).get("model", "claude-test")
                if (body or {}).get("stream"):
                    self._stream(model)
                else:
                    self._send_json(200, fake._message(model))

            def _send_json(self, status, document):
                data = json.dumps(document).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("request-id", "req_test")
                self.end_headers()
                self.wfile.write(data)

            def _stream(self, model):
                message = fake._message(model)
                text = message["content"][0]["text"]
                message["content"] = []
                message["stop_reason"] = None
                events = [
                    ("message_start", {"type": "message_start", "message": message}),
                    ("content_block_start", {"type": "content_block_start", "index": 0,
                                             "content_block": {"type": "text", "text": ""}}),
                    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                             "delta": {"type": "text_delta", "text": text}}),
                    ("content_block_stop", {"type": "content_block_stop", "index": 0}),
                    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn",
                                       "stop_sequence": None}, "usage": {"output_tokens": 5}}),
                    ("message_stop", {"type": "message_stop"}),
                ]
                data = "".join(f"event: {name}\ndata: {json.dumps(payload)}\n\n" for name, payload in events).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("request-id", "req_test")
                self.end_headers()
                self.wfile.write(data)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def _message(self, model):
        return {
            "id": "msg_test", "type": "message", "role": "assistant", "model": model,
            "content": [{"type": "text", "text": self.reply}],
            "stop_reason": "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 5},
        }

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
