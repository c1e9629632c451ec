"""Runs the built tarvo binary as a process on loopback and talks HTTP to it."""

import html
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

BINARY = os.environ.get("TARVO_BINARY", "tarvo")
SOURCE_DIR = os.environ.get("TARVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
WAIT = 20.0  # upper bound for anything the server must do "soon"
# For tests that send more than a person would from one address: the per-client limits off.
UNLIMITED = {"TARVO_SUBMIT_LIMIT": "off", "TARVO_CAPTCHA_LIMIT": "off", "TARVO_PAGE_LIMIT": "off"}


def read(path):
    with open(path) as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stream:
    """Collects a pipe's lines in the background so tests can wait for one."""

    def __init__(self, pipe):
        self.lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _pump(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def text(self):
        with self._cond:
            return "".join(self.lines)

    def wait_for(self, pattern, timeout=WAIT):
        """Returns the first match of pattern in the whole text, waiting until it appears."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = regex.search("".join(self.lines))
                if m:
                    return m
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    raise AssertionError(f"no line matching {pattern!r} in:\n{''.join(self.lines)}")
                self._cond.wait(remaining)

    def join(self, timeout=WAIT):
        self._thread.join(timeout)


class Tarvo:
    """One server process in a working directory of its own."""

    def __init__(self, *args, env=None, cwd=None, port=None, bind="127.0.0.1", debug=True, preexec_fn=None):
        self.preexec_fn = preexec_fn  # run in the child before exec, e.g. to set resource limits
        self.cwd = cwd or tempfile.mkdtemp(prefix="tarvo-test-")
        self._own_cwd = cwd is None
        self.port = port
        self.args = list(args)
        if port is None and not any(a.lstrip("-").startswith("port") for a in self.args):
            self.port = 0
        if self.port is not None:
            self.args += ["-port", str(self.port)]
        if bind is not None:
            self.args += ["-bind", bind]
        if debug and "-debug" not in self.args:
            self.args.append("-debug")
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.proc = None

    def start(self, wait=True):
        self.proc = subprocess.Popen([BINARY, *self.args], cwd=self.cwd, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=self.preexec_fn)
        self.stdout = Stream(self.proc.stdout)
        self.stderr = Stream(self.proc.stderr)
        if wait:
            m = self.stderr.wait_for(r"Info: Got listener (\S+):(\d+) tcp")
            self.port = int(m.group(2))
        return self

    def wait_listening(self, port):
        """For runs without -debug: poll until the port accepts."""
        self.port = port
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server exited: " + self.stderr.text())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.02)  # polling a condition, not timing
        raise AssertionError("server never listened")

    def exit_status(self, timeout=WAIT):
        status = self.proc.wait(timeout)
        self.stdout.join()
        self.stderr.join()
        return status

    def signal(self, sig):
        self.proc.send_signal(sig)

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)

    def stop(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.stdout.join()
            self.stderr.join()
            self.proc.stdout.close()
            self.proc.stderr.close()
        if self._own_cwd:
            shutil.rmtree(self.cwd, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def client(self):
        return Browser(self.port)


class SharedServer(unittest.TestCase):
    """Test cases that share one server process, started with the environment ENV."""

    ENV = None

    @classmethod
    def setUpClass(cls):
        cls.server = Tarvo(env=cls.ENV).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


class Browser:
    """A tiny HTTP client that keeps the cookies a server sets."""

    def __init__(self, port, host="127.0.0.1", source=None):
        self.port = port
        self.host = host
        self.source = source  # the local address to connect from, as "127.0.0.2"
        self.cookies = {}
        self.user_agent = "tarvo-tests/1"

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=WAIT,
                                          source_address=(self.source, 0) if self.source else None)
        h = {"User-Agent": self.user_agent}
        if self.cookies:
            h["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        resp = Response(r.status, r.getheaders(), r.read())
        conn.close()
        for value in resp.all("Set-Cookie"):
            name, _, rest = value.partition("=")
            self.cookies[name] = rest.split(";", 1)[0]
        return resp

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def post(self, path, fields, headers=None):
        body = urllib.parse.urlencode(fields)
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        h.update(headers or {})
        return self.request("POST", path, body=body, headers=h)


def input_value(page, name):
    """The value of the input named name in page, unescaped."""
    for tag in re.findall(r"<input\b[^>]*>", page):
        if re.search(r'\bname="%s"' % re.escape(name), tag):
            m = re.search(r'\bvalue="([^"]*)"', tag)
            return html.unescape(m.group(1)) if m else ""
    raise AssertionError(f"no input named {name!r} in page")


def form_action(page):
    m = re.search(r'<form\b[^>]*\baction="([^"]*)"', page)
    if not m:
        raise AssertionError("no form in page: " + page[:500])
    return html.unescape(m.group(1))


def key_after(server, key):
    """The URL key that server installs after key, waiting for it (its -debug lines)."""
    return server.stderr.wait_for(re.escape(f"Info: URL Key is {key}\n") + r"[\s\S]*?Info: URL Key is (\w+)\n").group(1)


def compared_key(server, key):
    """The key server held as current when it first compared key from a path (its -debug lines)."""
    return server.stderr.wait_for(r"Comparing\.\.\. \n\t%s\n\t(\w*)\n" % re.escape(key)).group(1)


class Visit:
    """A loaded contact page: its form target, CSRF token and CAPTCHA."""

    def __init__(self, server, browser=None):
        self.server = server
        self.browser = browser or server.client()
        page = self.browser.get("/")
        assert page.status == 200, page.status
        self.page = page.text
        self.action = form_action(self.page)
        self.key = self.action.split("/")[1]
        self.token = input_value(self.page, "tarvo")
        self.captcha_id = input_value(self.page, "captchaId")

    def solution(self):
        """The digits of this page's CAPTCHA, from the server's test-hook line."""
        ms = re.findall(r"test-hook: captcha %s (\d+)" % re.escape(self.captcha_id),
                        self.server.stderr.wait_for(r"test-hook: captcha %s \d+" % re.escape(self.captcha_id)).string)
        return ms[-1]

    def submit(self, solution=None, **fields):
        values = {"email": "visitor@example.org", "subject": "Hello", "message": "Hi there",
                  "tarvo": self.token, "captchaId": self.captcha_id,
                  "captchaSolution": self.solution() if solution is None else solution}
        values.update(fields)
        return self.browser.post(self.action, values)
