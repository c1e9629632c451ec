"""Shared pieces of bench/run and bench/soak: tarvo and nginx processes in
temporary directories, wrk runs, memory readings and a submission client."""

import collections
import contextlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

WRK_THREADS = int(os.environ.get("BENCH_WRK_THREADS", "8"))
# The benchmark clients all come from loopback: the per-client limits off, where they measure speed.
UNLIMITED = {"TARVO_SUBMIT_LIMIT": "off", "TARVO_CAPTCHA_LIMIT": "off", "TARVO_PAGE_LIMIT": "off"}

# BENCH_PIN=N: the servers run on the first N of the CPUs this process may use and wrk on the
# others, so that the servers' CPU is the same for both and wrk never takes from it.
PIN = int(os.environ.get("BENCH_PIN", "0"))
_CPUS = sorted(os.sched_getaffinity(0))
if PIN and not 0 < PIN < len(_CPUS):
    raise SystemExit(f"BENCH_PIN={PIN}: {len(_CPUS)} CPUs, and wrk needs at least one of them")


def _cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def server_cpus():
    return _CPUS[:PIN] if PIN else _CPUS


def client_cpus():
    return _CPUS[PIN:] if PIN else _CPUS


def pinned(argv, cpus):
    """argv run on cpus (when pinning) with taskset; threads and children inherit the mask."""
    return ["taskset", "-c", _cpu_list(cpus), *argv] if PIN else list(argv)


def io_threads():
    # tarvo's engine runs one I/O thread per CPU it may use; nginx gets as many workers.
    return len(server_cpus())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return
        time.sleep(0.005)
    raise RuntimeError(f"nothing listens on port {port}")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# --- plain HTTP/1.1 over one socket, enough for the clients here ------------

class Conn:
    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def request(self, method, target, headers=None, body=b""):
        lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return self._response(method)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buf += chunk

    def _response(self, method):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.setdefault(k.strip().lower(), []).append(v.strip())
        length = int(headers.get("content-length", ["0"])[0])
        if method == "HEAD":
            length = 0
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body


def get(port, target, headers=None):
    c = Conn(port)
    try:
        return c.request("GET", target, headers)
    finally:
        c.close()


def expect_ok(port, target, size=None):
    """A benchmark of error pages measures nothing: check the answer first."""
    status, _, body = get(port, target)
    if status != 200 or (size is not None and len(body) != size):
        raise RuntimeError(f"GET {target} on port {port}: status {status}, {len(body)} bytes")


# --- processes ---------------------------------------------------------------

def end_process(proc, sig):
    """Asks a server to end with sig, and kills it if it has not within 5 seconds."""
    proc.send_signal(sig)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Tarvo:
    """tarvo in a fresh temporary working directory on a free loopback port."""

    def __init__(self, binary, args=(), workdir=None, port=None, env=None, cpus=None):
        self.binary = binary
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="tarvo-bench-")
        self.port = port or free_port()
        self.args = ["-bind", "127.0.0.1", "-port", str(self.port), *args]
        # One wrk client stands for thousands of visitors: the per-client page limit would
        # measure its 429s. A scenario that wants the limit sets TARVO_PAGE_LIMIT itself.
        self.env = {**os.environ, "TARVO_PAGE_LIMIT": "off", **(env or {})}
        self.wrap = ["taskset", "-c", cpus] if cpus else []  # its I/O threads follow the affinity
        self.proc = None

    def start(self, wait=True):
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "ab")
        # Given cpus win over BENCH_PIN's; the I/O threads follow the affinity.
        argv = [*self.wrap, self.binary, *self.args] if self.wrap else pinned([self.binary, *self.args], server_cpus())
        self.proc = subprocess.Popen(argv, cwd=self.dir, env=self.env, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     preexec_fn=raise_nofile)
        if wait:
            wait_for_port(self.port, self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            end_process(self.proc, signal.SIGTERM)
        if self.proc:
            self.stderr.close()
        self.proc = None

    def cleanup(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


class Process:
    """Any other server command (the hello server) on a port we chose."""

    def __init__(self, argv, port):
        self.port = port
        self.proc = subprocess.Popen(pinned(argv, server_cpus()), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_port(port, self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        end_process(self.proc, signal.SIGTERM)


# What both nginx configurations share: one process tree in dir, long keep-alive, no log.
_NGINX_TOP = """\
daemon off;
master_process on;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 16384; }}
http {{
  access_log off;
"""
_NGINX_HTTP = """\
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
"""

NGINX_CONF = _NGINX_TOP + """\
  sendfile on;
  tcp_nopush on;
""" + _NGINX_HTTP + """\
  types {{
    text/html html;
    text/plain txt;
    image/x-icon ico;
    image/png png;
    audio/x-wav wav;
  }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port} reuseport;
    root {dir}/www;
  }}
}}
"""


class Nginx:
    """nginx in the foreground with a temporary configuration; files go under www(), each asked for
    by its own path (the page as /index.html: answering "/" through the index module costs nginx
    an internal redirect a request)."""

    def __init__(self, workers):
        self.dir = tempfile.mkdtemp(prefix="nginx-bench-")
        os.chmod(self.dir, 0o755)  # the workers run as an unprivileged user
        self.port = free_port()
        self.workers = workers
        os.makedirs(self.www())

    def www(self, *parts):
        return os.path.join(self.dir, "www", *parts)

    def put(self, target, data):
        path = self.www(*target.lstrip("/").split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def __enter__(self):
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=self.workers, dir=self.dir, port=self.port))
        self.proc = subprocess.Popen(pinned(["nginx", "-p", self.dir, "-c", conf], server_cpus()),
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=raise_nofile)
        wait_for_port(self.port, self.proc)
        return self

    def pids(self):
        """The worker processes, which do all the serving."""
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            return [int(p) for p in f.read().split()]

    def __exit__(self, *exc):
        end_process(self.proc, signal.SIGQUIT)
        shutil.rmtree(self.dir, ignore_errors=True)


class Redis:
    """redis-server of our own on a free port in a temporary directory, no persistence."""

    def __init__(self, cpus=None):
        self.dir = tempfile.mkdtemp(prefix="redis-bench-")
        self.port = free_port()
        self.wrap = ["taskset", "-c", cpus] if cpus else []

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}"

    def __enter__(self):
        self.proc = subprocess.Popen([*self.wrap, "redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                                      "--dir", self.dir, "--save", "", "--appendonly", "no"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc)
        return self

    def __exit__(self, *exc):
        end_process(self.proc, signal.SIGTERM)
        shutil.rmtree(self.dir, ignore_errors=True)


PROXY_CONF = _NGINX_TOP + _NGINX_HTTP + """\
  upstream tarvo {{
{servers}
    keepalive 256;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://tarvo;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
    }}
  }}
}}
"""


class Proxy:
    """nginx as a round-robin reverse proxy in front of the given ports."""

    def __init__(self, ports, workers, cpus=None):
        self.dir = tempfile.mkdtemp(prefix="nginx-proxy-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.ports = ports
        self.workers = workers
        self.wrap = ["taskset", "-c", cpus] if cpus else []

    def __enter__(self):
        conf = os.path.join(self.dir, "nginx.conf")
        servers = "\n".join(f"    server 127.0.0.1:{p};" for p in self.ports)
        with open(conf, "w") as f:
            f.write(PROXY_CONF.format(workers=self.workers, dir=self.dir, port=self.port, servers=servers))
        self.proc = subprocess.Popen([*self.wrap, "nginx", "-p", self.dir, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=raise_nofile)
        wait_for_port(self.port, self.proc)
        return self

    def __exit__(self, *exc):
        end_process(self.proc, signal.SIGQUIT)
        shutil.rmtree(self.dir, ignore_errors=True)


# --- wrk ---------------------------------------------------------------------

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else float("nan")


class WrkResult:
    def __init__(self, out):
        self.out = out
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        self.rps = float(m.group(1)) if m else 0.0
        m = re.search(r"(\d+) requests in", out)
        self.requests = int(m.group(1)) if m else 0
        self.p50 = self.p99 = float("nan")
        self.cpu_us = float("nan")
        self.load = float("nan")
        for pct, value in re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M):
            if pct == "50":
                self.p50 = _ms(value)
            else:
                self.p99 = _ms(value)
        self.errors = 0
        m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        if m:
            self.errors += sum(int(x) for x in m.groups())
        m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        if m:
            self.errors += int(m.group(1))


def cpu_seconds(pids):
    """User and system CPU time used so far by the processes (all their threads)."""
    ticks = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def wrk(port, target, connections, duration, headers=(), script=None, script_env=None, threads=WRK_THREADS,
        server_pids=()):
    """One wrk run; with server_pids, the result also holds the servers' CPU time per request."""
    cpu0 = cpu_seconds(server_pids)
    result = _wrk(port, target, connections, duration, headers, script, script_env, threads)
    if server_pids and result.requests:
        result.cpu_us = (cpu_seconds(server_pids) - cpu0) * 1e6 / result.requests
    result.load = os.getloadavg()[0]  # the machine's load over the last minute of the run
    return result


def _wrk(port, target, connections, duration, headers, script, script_env, threads):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}", "--latency", "--timeout", "10s"]
    for h in headers:
        argv += ["-H", h]
    if script:
        argv += ["-s", script]
    argv.append(f"http://127.0.0.1:{port}{target}")
    env = dict(os.environ, **(script_env or {}))
    out = subprocess.run(pinned(argv, client_cpus()), capture_output=True, text=True, env=env,
                         preexec_fn=raise_nofile).stdout
    return WrkResult(out)


# --- memory ------------------------------------------------------------------

def memory(pid):
    """VmRSS, RssAnon and RssFile from /proc/<pid>/status, in KiB, and Pss from smaps_rollup."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "RssAnon", "RssFile", "Threads"):
                fields[k] = int(v.split()[0])
    with contextlib.suppress(OSError), open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                fields["Pss"] = int(line.split()[1])
    return fields


def mib(kib):
    return kib / 1024.0


def hold_connections(port, count, target="/favicon.ico"):
    """Opens count keep-alive connections, makes one request on each and keeps them open.
    Returns the sockets; the caller closes them."""
    raise_nofile()
    socks = []
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        socks.append(s)
    # Every answer read, so each connection is idle between requests.
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed by the server")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        m = re.search(rb"Content-Length: (\d+)", head, re.I)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            body += s.recv(65536)
    return socks


# --- submissions -------------------------------------------------------------

class CaptchaLog:
    """Follows the test-hook lines of a tarvo log: "test-hook: captcha <id> <digits>"."""

    LINE = re.compile(rb"test-hook: captcha (\w+) (\d+)")
    KEEP = 100_000  # ids nobody asked for (wrk's page views) are forgotten oldest first

    def __init__(self, path):
        self.path = path
        self.digits = collections.OrderedDict()
        self.created = 0
        self.cond = threading.Condition()
        self.stopped = False
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not os.path.exists(self.path):
            time.sleep(0.01)
        with open(self.path, "rb") as f:
            rest = b""
            while not self.stopped:
                chunk = f.read(1 << 20)
                if not chunk:
                    time.sleep(0.002)
                    continue
                lines = (rest + chunk).split(b"\n")
                rest = lines.pop()
                found = [m.groups() for m in map(self.LINE.search, lines) if m]
                if found:
                    with self.cond:
                        for cid, digits in found:
                            self.digits[cid.decode()] = digits.decode()
                        self.created += len(found)
                        while len(self.digits) > self.KEEP:
                            self.digits.popitem(last=False)
                        self.cond.notify_all()

    def take(self, cid, timeout=5.0):
        with self.cond:
            if not self.cond.wait_for(lambda: cid in self.digits, timeout):
                return None
            return self.digits.pop(cid)

    def forget(self, cid):
        with self.cond:
            self.digits.pop(cid, None)

    def stop(self):
        self.stopped = True


_ACTION = re.compile(rb'action="(/[^"/]+/send)"')
_CSRF = re.compile(rb'name="tarvo" value="([^"]+)"')
_CAPTCHA = re.compile(rb'name="captchaId" value="(\w+)"')


def submit_once(conn, captchas, cookie):
    """One whole submission on an open connection: page, solve, POST. Returns (ok, cookie)."""
    headers = {"Cookie": cookie} if cookie else {}
    status, hdrs, page = conn.request("GET", "/", headers)
    if status != 200:
        return False, cookie
    for set_cookie in hdrs.get("set-cookie", []):
        cookie = set_cookie.split(";", 1)[0]
    action, token, cid = _ACTION.search(page), _CSRF.search(page), _CAPTCHA.search(page)
    if not (action and token and cid and cookie):
        return False, cookie
    cid = cid.group(1).decode()
    digits = captchas.take(cid)
    if digits is None:
        return False, cookie
    body = urllib.parse.urlencode({
        "email": "visitor@example.org", "subject": "bench", "name": "Bench Visitor",
        "message": "Hello from the benchmark.\nA second line.", "captchaId": cid,
        "captchaSolution": digits, "tarvo": token.group(1).decode(),
    }).encode()
    status, hdrs, _ = conn.request("POST", action.group(1).decode(), {
        "Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"}, body)
    return status == 302 and hdrs.get("location", [""])[0] == "/?status=1", cookie


class Workers:
    """Threads running self._run(index) until stop()."""

    def __init__(self, threads):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(threads)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


class Submitters(Workers):
    """Threads that submit whole messages in a loop until stopped."""

    def __init__(self, port, captchas, threads):
        super().__init__(threads)
        self.port, self.captchas = port, captchas
        self.ok = self.failed = 0

    def _run(self, _index):
        conn, cookie = None, None
        while not self.stopping.is_set():
            try:
                if conn is None:
                    conn = Conn(self.port)
                ok, cookie = submit_once(conn, self.captchas, cookie)
            except OSError:
                ok = False
                if conn:
                    conn.close()
                conn = None
            with self.lock:
                if ok:
                    self.ok += 1
                else:
                    self.failed += 1
        if conn:
            conn.close()

    def counts(self):
        with self.lock:
            return self.ok, self.failed


class Guessers(Workers):
    """One client on many connections, each loading the page and posting a fixed guess."""

    def __init__(self, port, threads, guess="123"):
        super().__init__(threads)
        self.port, self.guess = port, guess
        self.outcomes = collections.Counter()  # redirect Location -> count

    def _run(self, _index):
        conn, cookie = None, None
        while not self.stopping.is_set():
            try:
                if conn is None:
                    conn = Conn(self.port)
                location, cookie = self._once(conn, cookie)
            except OSError:
                location = "error"
                if conn:
                    conn.close()
                conn = None
            with self.lock:
                self.outcomes[location] += 1
        if conn:
            conn.close()

    def _once(self, conn, cookie):
        status, hdrs, page = conn.request("GET", "/", {"Cookie": cookie} if cookie else {})
        for set_cookie in hdrs.get("set-cookie", []):
            cookie = set_cookie.split(";", 1)[0]
        action, token, cid = _ACTION.search(page), _CSRF.search(page), _CAPTCHA.search(page)
        if status != 200 or not (action and token and cid and cookie):
            return "no form", cookie
        body = urllib.parse.urlencode({
            "email": "bot@example.org", "subject": "spam", "message": "Buy now.",
            "captchaId": cid.group(1).decode(), "captchaSolution": self.guess, "tarvo": token.group(1).decode(),
        }).encode()
        status, hdrs, _ = conn.request("POST", action.group(1).decode(), {
            "Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"}, body)
        return hdrs.get("location", [str(status)])[0], cookie

    def counts(self):
        with self.lock:
            return collections.Counter(self.outcomes)

