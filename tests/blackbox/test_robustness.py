"""The server under hostile or unlucky conditions: crowds of idle and slow connections, too few
file descriptors, malformed requests, a full disk, a hard kill, a slow SendGrid, pathological markup."""

import concurrent.futures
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
import unittest
import urllib.parse
import uuid

from fake_sendgrid import FakeSendgrid
from harness import UNLIMITED, WAIT, Browser, SharedServer, Tarvo, Visit, read_bytes

# The numbers; a slow machine may lower the idle crowd through the environment.
IDLE = int(os.environ.get("TARVO_ROBUST_IDLE", "10000"))
SLOW = int(os.environ.get("TARVO_ROBUST_SLOW", "1000"))
TRICKLE_SECONDS = 2.0  # each slow connection sends one byte this often

ENTRY = (r"From visitor@example\.org \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
         r"Return-path: <visitor@example\.org>\n"
         r"Envelope-to: tarvo@localhost\n"
         r"Delivery-date: (\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4})\n"
         r"To: tarvo@localhost\n"
         r"Subject: Hello\n"
         r"From: visitor@example\.org\n"
         r"Date: \1\n"
         r"MIME-Version: 1\.0\n"
         r"Content-Type: text/plain; charset=utf-8\n"
         r"Content-Transfer-Encoding: 8bit\n"
         r"\n"
         r"message: ([^\n]*)\n"
         r"\n\n\n")


def entries(mailbox):
    """The message lines of the mailbox's entries; fails unless every entry is whole."""
    found = []
    pos = 0
    regex = re.compile(ENTRY)
    while pos < len(mailbox):
        m = regex.match(mailbox, pos)
        if not m:
            raise AssertionError(f"broken entry at byte {pos}: {mailbox[pos:pos + 300]!r}")
        found.append(m.group(2))
        pos = m.end()
    return found


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        return False
    if soft == resource.RLIM_INFINITY or soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return True


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def timed_get(port, path="/favicon.ico"):
    """Seconds for one GET on a new connection, and its status."""
    start = time.perf_counter()
    r = Browser(port).get(path)
    return time.perf_counter() - start, r.status


def p99(samples):
    ordered = sorted(samples)
    return ordered[max(0, -(-len(ordered) * 99 // 100) - 1)]


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)  # polling a condition, not timing


def sanitizer_reports(server):
    text = server.stderr.text()
    return [line for line in text.splitlines() if "AddressSanitizer" in line or "runtime error:" in line]


class Trickle:
    """Connections that send a request header one byte at a time and never finish it."""

    def __init__(self, port, count, period):
        self.sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
        self.period = period
        self.sent = 0
        self._stop = threading.Event()
        self._head = b"GET /robots.txt HTTP/1.1\r\nHost: slow\r\nX-Slow: "
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        step = self.period / len(self.sockets)
        start = time.monotonic()
        k = 0
        while not self._stop.is_set():
            for i, s in enumerate(self.sockets):
                # Spread evenly, so some byte is on its way at any moment.
                due = start + k * self.period + i * step
                if self._stop.wait(max(0.0, due - time.monotonic())):
                    return
                byte = self._head[k:k + 1] or b"a"
                try:
                    s.send(byte)
                    self.sent += 1
                except OSError:
                    pass
            k += 1

    def close(self):
        self._stop.set()
        self._thread.join(WAIT)
        for s in self.sockets:
            s.close()


class Crowds(unittest.TestCase):
    def test_idle_and_slow_header_connections_leave_requests_fast(self):
        if not raise_descriptor_limit(IDLE + SLOW + 500):
            self.skipTest(f"the descriptor hard limit is below {IDLE + SLOW + 500}")
        server = Tarvo(env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}).start()
        self.addCleanup(server.stop)
        base = open_descriptors(server.proc.pid)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(IDLE):
            idle.append(socket.create_connection(("127.0.0.1", server.port)))
        trickle = Trickle(server.port, SLOW, TRICKLE_SECONDS)
        self.addCleanup(trickle.close)
        wait_until(lambda: open_descriptors(server.proc.pid) >= base + IDLE + SLOW,
                   f"the server to hold {IDLE + SLOW} connections", timeout=60)

        sent_before = trickle.sent
        samples = []
        for _ in range(200):
            seconds, status = timed_get(server.port)
            self.assertEqual(status, 200)
            samples.append(seconds)
        self.assertGreater(trickle.sent, sent_before, "the slow connections did not trickle meanwhile")
        self.assertLessEqual(p99(samples), 0.050, f"p99 {p99(samples) * 1000:.1f} ms over 200 requests")
        self.assertIsNone(server.proc.poll())
        # The crowd is still held, not shed to make room.
        self.assertGreaterEqual(open_descriptors(server.proc.pid), base + IDLE + SLOW)

    def test_descriptor_exhaustion_is_survived(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

        server = Tarvo(preexec_fn=limit).start()
        self.addCleanup(server.stop)
        self.assertEqual(timed_get(server.port)[1], 200)
        flood = []
        try:
            for _ in range(400):
                flood.append(socket.create_connection(("127.0.0.1", server.port), timeout=WAIT))
            # The server has taken all it can (the rest wait in the backlog) and stays up.
            wait_until(lambda: open_descriptors(server.proc.pid) >= 256, "the server to run out of descriptors")
            self.assertIsNone(server.proc.poll())
        finally:
            for s in flood:
                s.close()

        def answers():
            try:
                return timed_get(server.port)[1] == 200
            except OSError:
                return False

        wait_until(answers, "an answer after the flood", timeout=WAIT)
        self.assertIsNone(server.proc.poll())
        self.assertEqual(sanitizer_reports(server), [])


def exchange(port, data, timeout=WAIT):
    """Sends data, ends the sending side and reads to the end: (status or None, seconds)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # refused midway: what came back decides
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            except socket.timeout:
                raise AssertionError(f"no end after {timeout} s; got {received[:200]!r}")
            if not chunk:
                break
            received += chunk
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", received)
    return (int(m.group(1)) if m else None), received, time.monotonic() - start


def request(head, body=b""):
    return head.replace(b"\n", b"\r\n") + b"\r\n" + body


# Each gets a 4xx answer or a closed connection.
MALFORMED = [
    ("oversized header", request(b"GET / HTTP/1.1\nHost: x\nX-Big: " + b"a" * (2 << 20) + b"\n")),
    ("too many header lines", request(b"GET / HTTP/1.1\n" + b"X-A: b\n" * 200000)),
    ("oversized target", request(b"GET /" + b"a" * (2 << 20) + b" HTTP/1.1\nHost: x\n")),
    ("declared url-encoded body over 10 MiB",
     request(b"POST / HTTP/1.1\nHost: x\nContent-Type: application/x-www-form-urlencoded\n"
             b"Content-Length: 10485761\n")),
    ("declared multipart body over 32 MiB",
     request(b"POST / HTTP/1.1\nHost: x\nContent-Type: multipart/form-data; boundary=b\n"
             b"Content-Length: 33554433\n")),
    ("chunked body over 10 MiB",
     request(b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n",
             (b"100000\r\n" + b"a" * 0x100000 + b"\r\n") * 11 + b"0\r\n\r\n")),
    ("chunk size not hex", request(b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n", b"zz\r\nab\r\n0\r\n\r\n")),
    ("chunk size overflow",
     request(b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n", b"fffffffffffffffffffff\r\nab\r\n")),
    ("chunk data longer than its size",
     request(b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n", b"3\r\nabcdef\r\n0\r\n\r\n")),
    ("chunked body cut off", request(b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n", b"5\r\nab")),
    ("chunk extension with NUL",
     request(b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n", b"3;a\x00b\r\nabc\r\n0\r\n\r\n")),
    ("absurd content length", request(b"POST / HTTP/1.1\nHost: x\nContent-Length: 99999999999999999999999999\n")),
    ("negative content length", request(b"POST / HTTP/1.1\nHost: x\nContent-Length: -1\n")),
    ("content length not a number", request(b"POST / HTTP/1.1\nHost: x\nContent-Length: abc\n")),
    ("two content lengths", request(b"POST / HTTP/1.1\nHost: x\nContent-Length: 1\nContent-Length: 2\n", b"ab")),
    ("content length and chunked",
     request(b"POST / HTTP/1.1\nHost: x\nContent-Length: 3\nTransfer-Encoding: chunked\n", b"0\r\n\r\n")),
    ("body shorter than its length", request(b"POST / HTTP/1.1\nHost: x\nContent-Length: 100\n", b"short")),
    ("method with a separator", request(b"G@T / HTTP/1.1\nHost: x\n")),
    ("method with a space", request(b"GE T / HTTP/1.1\nHost: x\n")),
    ("empty method", request(b" / HTTP/1.1\nHost: x\n")),
    ("method with a control byte", request(b"GET\x7f / HTTP/1.1\nHost: x\n")),
    ("NUL before the method", request(b"\x00GET / HTTP/1.1\nHost: x\n")),
    ("NUL in the target", request(b"GET /a\x00b HTTP/1.1\nHost: x\n")),
    ("bare CR in the target", b"GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("bare LF in the target", b"GET /a\nb HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("space in the target", request(b"GET /a b HTTP/1.1\nHost: x\n")),
    ("bad escape in the path", request(b"GET /%zz HTTP/1.1\nHost: x\n")),
    ("header without a colon", request(b"GET / HTTP/1.1\nHost: x\nNoColon\n")),
    ("NUL in a header value", request(b"GET / HTTP/1.1\nHost: x\nX-A: a\x00b\n")),
    ("bare CR in a header", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n"),
    ("unknown expectation", request(b"POST / HTTP/1.1\nHost: x\nExpect: teapot\nContent-Length: 1\n", b"a")),
    ("cut-off multipart without a token",
     request(b"POST / HTTP/1.1\nHost: x\nContent-Type: multipart/form-data; boundary=XyZ\nContent-Length: 52\n",
             b'--XyZ\r\nContent-Disposition: form-data; name="messa')),
    ("url-encoded body with bad escapes and no token",
     request(b"POST / HTTP/1.1\nHost: x\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 23\n",
             b"message=%zz%f&tarvo=%ff")),
    ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(500)),
]

# Well-formed enough to be answered; they only must not hurt.
HOSTILE = [
    ("invalid UTF-8 in the path", request(b"GET /%ff%fe%c3%28 HTTP/1.1\nHost: x\n")),
    ("raw high bytes in the path", request(b"GET /\xff\xfe\xc3\x28 HTTP/1.1\nHost: x\n")),
    ("markup in the path", request(b"GET /%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.1\nHost: x\n")),
    ("bad escape in the query", request(b"GET /?status=%zz&r=%ff HTTP/1.1\nHost: x\n")),
    ("invalid UTF-8 in headers",
     request(b"GET / HTTP/1.1\nHost: \xff\xfe:80\nUser-Agent: \xc3\x28\nCookie: tarvo=%zz\xff; a=\xc0\xaf\n")),
    ("unknown method", request(b"BREW / HTTP/1.1\nHost: x\n")),
    ("absolute-form target", request(b"GET http://x/%zz?%zz HTTP/1.1\nHost: x\n")),
    ("many cookies", request(b"GET / HTTP/1.1\nHost: x\nCookie: " + b"; ".join(b"c%d=%%zz" % i for i in range(5000)) + b"\n")),
]


class Malformed(SharedServer):
    def run_all(self, cases):
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            futures = {name: pool.submit(exchange, self.server.port, data) for name, data in cases}
        return {name: f.result() for name, f in futures.items()}

    def check_alive(self):
        self.assertIsNone(self.server.proc.poll(), self.server.stderr.text()[-2000:])
        self.assertEqual(timed_get(self.server.port, "/")[1], 200)
        self.assertEqual(sanitizer_reports(self.server), [])

    def log_size(self):
        return len(self.server.stderr.text()) + len(self.server.stdout.text())

    def test_malformed_requests_get_4xx_or_a_closed_connection(self):
        before = self.log_size()
        results = self.run_all(MALFORMED)
        for name, (status, received, _) in results.items():
            with self.subTest(case=name):
                self.assertTrue(status is None and received == b"" or status is not None and 400 <= status < 500,
                                f"{status}: {received[:200]!r}")
        self.check_alive()
        self.assertLess(self.log_size() - before, 100 * len(MALFORMED), "log flood")

    def test_hostile_but_readable_requests_are_answered(self):
        before = self.log_size()
        results = self.run_all(HOSTILE)
        for name, (status, received, _) in results.items():
            with self.subTest(case=name):
                self.assertIsNotNone(status, received[:200])
                self.assertLess(status, 500, received[:200])
        self.check_alive()
        grown = self.server.stderr.text()[before:]
        self.assertLess(len(grown), sum(len(d) for _, d in HOSTILE) + 1000 * len(HOSTILE), "log flood")
        self.assertNotIn("<script>", grown)

    def test_cut_off_multipart_submission_past_the_csrf_check(self):
        visit = Visit(self.server)
        body = (f"--XyZ\r\nContent-Disposition: form-data; name=\"tarvo\"\r\n\r\n{visit.token}\r\n"
                "--XyZ\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nunfinish").encode()
        for cut in (len(body), len(body) - 30, 10):
            with self.subTest(cut=cut):
                r = visit.browser.request("POST", visit.action, body=body[:cut],
                                          headers={"Content-Type": "multipart/form-data; boundary=XyZ",
                                                   "X-CSRF-Token": visit.token})
                self.assertEqual((r.status, r.header("Location")), (302, "/?status=0&r=3#contact"))
        self.check_alive()


UTC = {"TZ": "UTC"}


def failure(code):
    return f"/?status=0&r={code}#contact"


class FullDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mount = tempfile.mkdtemp(prefix="tarvo-tmpfs-")
        try:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", cls.mount],
                               capture_output=True, text=True, timeout=30)
            reason = r.stderr.strip() if r.returncode else None
        except OSError as e:
            reason = str(e)
        if reason is not None:
            os.rmdir(cls.mount)
            raise unittest.SkipTest("mounting a small tmpfs is not permitted here: " + reason)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.mount], capture_output=True, timeout=30)
        os.rmdir(cls.mount)

    def fill(self, path):
        with open(path, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, 28, e)  # ENOSPC

    def test_full_mailbox_device_is_code_6_and_recovers(self):
        mbox = os.path.join(self.mount, "tarvo.mbox")
        filler = os.path.join(self.mount, "filler")
        server = Tarvo("-mbox", mbox, env=UTC).start()
        self.addCleanup(lambda: os.path.exists(filler) and os.remove(filler))
        self.addCleanup(lambda: os.path.exists(mbox) and os.remove(mbox))
        self.addCleanup(server.stop)
        for text in ("first", "second"):
            self.assertEqual(Visit(server).submit(message=text).header("Location"), "/?status=1")
        before = read_bytes(mbox)
        self.fill(filler)
        # Larger than the free tail of the mailbox's last page, so it needs space that is not there.
        big = "x" * 20000
        self.assertEqual(Visit(server).submit(message=big).header("Location"), failure(6))
        server.stderr.wait_for(r"no space left on device")
        self.assertEqual(read_bytes(mbox), before)
        os.remove(filler)
        self.assertEqual(Visit(server).submit(message="third " + big).header("Location"), "/?status=1")
        after = read_bytes(mbox)
        self.assertEqual(after[:len(before)], before)
        self.assertEqual(entries(after.decode()), ["first", "second", "third " + big])


class HardKill(unittest.TestCase):
    def test_kill_during_concurrent_submissions_leaves_whole_entries(self):
        server = Tarvo(env=dict(UTC, **UNLIMITED)).start()
        self.addCleanup(server.stop)
        run = uuid.uuid4().hex[:8]
        visits = [Visit(server) for _ in range(200)]
        for i, v in enumerate(visits):
            v.digits = v.solution()
            v.marker = f"marker-{run}-{i:03d}"
        outcome = {}
        lock = threading.Lock()

        def post(v):
            try:
                location = v.submit(solution=v.digits, message=v.marker).header("Location")
            except Exception:  # the server died under this request
                location = None
            with lock:
                outcome[v.marker] = location
                # Killed by the thread that sees the 50th redirect, with most submissions in flight.
                if sum(1 for loc in outcome.values() if loc == "/?status=1") == 50:
                    server.proc.send_signal(signal.SIGKILL)

        threads = [threading.Thread(target=post, args=(v,)) for v in visits]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT)
        self.assertIsNotNone(server.proc.poll(), "fewer than 50 submissions were redirected")
        mailbox = read_bytes(server.path("tarvo.mbox")).decode()
        stored = entries(mailbox)
        self.assertEqual(len(stored), len(set(stored)), "an entry was written twice")
        redirected = sorted(m for m, loc in outcome.items() if loc == "/?status=1")
        self.assertLessEqual(set(redirected), set(stored))
        self.assertGreaterEqual(len(redirected), 50)
        self.assertLess(len(redirected), 200)


class SlowSendgrid(unittest.TestCase):
    SUBMISSIONS = 40
    BUSY = 16  # the smallest worker pool: every worker waits on the fake

    def test_page_views_stay_fast_while_submissions_wait(self):
        for name, delay, want in (("slow", 3.0, "/?status=1"), ("hanging", 60.0, failure(5))):
            with self.subTest(fake=name), FakeSendgrid(delay=delay) as fake:
                server = Tarvo("-sg", "SG.key", env={"TARVO_SENDGRID_URL": fake.url, **UNLIMITED}).start()
                try:
                    visits = [Visit(server) for _ in range(self.SUBMISSIONS)]
                    for v in visits:
                        v.digits = v.solution()
                    with concurrent.futures.ThreadPoolExecutor(self.SUBMISSIONS) as pool:
                        futures = [pool.submit(lambda v: v.submit(solution=v.digits).header("Location"), v)
                                   for v in visits]
                        fake.wait_for(self.BUSY)
                        samples = [timed_get(server.port, "/") for _ in range(50)]
                        waiting = sum(1 for f in futures if not f.done())
                        results = [f.result() for f in futures]
                finally:
                    server.stop()
                self.assertGreater(waiting, 0, "the page views were not measured while submissions waited")
                self.assertEqual({status for _, status in samples}, {200})
                worst = p99([seconds for seconds, _ in samples])
                self.assertLessEqual(worst, 0.250, f"p99 {worst * 1000:.0f} ms")
                self.assertEqual(results, [want] * self.SUBMISSIONS)


class Pathological(SharedServer):
    ENV = UTC

    BOUND = 10.0  # seconds; the parser alone took minutes for these, or never finished

    def test_markup_that_costs_a_parser_dearly_is_stored_in_bounded_time(self):
        attributes = "<a " + " ".join(f"a{i}" for i in range(200000)) + ">t</a>"
        # Stored as written: the markup is the visitor's text.
        cases = [("a million nested divs", "<div>" * 1000000),
                 ("nested lists with text", "<ul>x" * 300000),
                 ("one tag with 200,000 attributes", attributes),
                 ("nested formatting", "<i><b>" * 300000 + "end")]
        for name, message in cases:
            with self.subTest(case=name):
                visit = Visit(self.server)
                start = time.monotonic()
                r = visit.submit(message=message)
                self.assertLess(time.monotonic() - start, self.BOUND)
                self.assertEqual(r.header("Location"), "/?status=1")
                stored = entries(read_bytes(self.server.path("tarvo.mbox")).decode())
                self.assertEqual(stored[-1], message)

    def test_markup_in_a_long_unknown_path_is_logged_in_bounded_time(self):
        path = "/" + "%3Cdiv%3E" * 100000 + "end"
        start = time.monotonic()
        r = self.server.client().get(path)
        self.assertLess(time.monotonic() - start, self.BOUND)
        self.assertEqual((r.status, r.header("Location")), (301, "/"))
        self.server.stderr.wait_for(r'"tarvo-tests/1" from 127\.0\.0\.1:\d+ hit "end" on domain: "127\.0\.0\.1"')


if __name__ == "__main__":
    unittest.main()
