"""A stand-in for SendGrid's mail API on a loopback port: records every request and
answers with a chosen status, optionally after holding the answer back."""

import http.server
import threading
import urllib.parse


class Recorded:
    def __init__(self, method, path, headers, body, status=200):
        self.method = method
        self.path = path
        self.headers = headers  # an email.message.Message: case-insensitive get()
        self.body = body
        self.status = status  # what the fake answered

    def form(self):
        """The body as an ordered list of (name, value) pairs."""
        return urllib.parse.parse_qsl(self.body.decode("utf-8"), keep_blank_values=True)


class FakeSendgrid:
    """Use as a context manager; url is the base to put in TARVO_SENDGRID_URL."""

    def __init__(self, status=200, body=b'{"message":"success"}', delay=0.0):
        self.status = status
        self.answer = body
        self.delay = delay
        self.requests = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._release = threading.Event()  # set on close, so held answers end at once
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with fake._lock:
                    status = fake.status  # a test may change it between requests
                    fake.requests.append(Recorded("POST", self.path, self.headers, body, status))
                    fake._arrived.notify_all()
                if fake.delay:
                    fake._release.wait(fake.delay)  # holding an answer back, not timing a test
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(fake.answer)))
                    self.end_headers()
                    self.wfile.write(fake.answer)
                except OSError:
                    pass  # the client gave up waiting

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # The default backlog of 5 drops connections when many sends arrive at once,
            # and a dropped SYN is retried only after a second.
            request_queue_size = 128

        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def wait_for(self, count, timeout=20.0, status=None):
        """The requests once count of them (answered with status, when given) have arrived."""
        def matching():
            return [r for r in self.requests if status is None or r.status == status]
        with self._lock:
            if not self._arrived.wait_for(lambda: len(matching()) >= count, timeout):
                raise AssertionError(f"the fake got {len(matching())} requests, not {count}")
            return matching()

    def respond(self, status):
        """Answers the requests from now on with status."""
        with self._lock:
            self.status = status

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
