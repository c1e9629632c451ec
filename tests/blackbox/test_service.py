"""Running as a service: the graceful stop, the mailbox's rotation, the health check and start-up."""

import errno
import http.client
import itertools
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

from harness import UNLIMITED, WAIT, Browser, Tarvo, Visit, free_port, read
from test_mailbox import read_mailbox
from redis_server import RedisServer
from test_delivery import GnuPG
from test_metrics import scrape, value, with_metrics

STOPS = [(signal.SIGTERM, "Got signal: terminated"), (signal.SIGINT, "Got signal: ?interrupt"),
         (signal.SIGHUP, "Got signal: hangup")]


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_to_end(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


class HalfSent:
    """A submission whose head the server has read (it answered 100 Continue) and half its body."""

    def __init__(self, visit, message):
        values = {"email": "visitor@example.org", "subject": "Hello", "message": message, "tarvo": visit.token,
                  "captchaId": visit.captcha_id, "captchaSolution": visit.solution()}
        body = urllib.parse.urlencode(values).encode()
        cookie = "; ".join(f"{k}={v}" for k, v in visit.browser.cookies.items())
        head = (f"POST {visit.action} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
                f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
                "Expect: 100-continue\r\n\r\n")
        self.sock = socket.create_connection(("127.0.0.1", visit.server.port), timeout=WAIT)
        self.sock.sendall(head.encode())
        interim = read_head(self.sock)
        assert interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim
        self.sock.sendall(body[:len(body) // 2])
        self.rest = body[len(body) // 2:]

    def finish(self):
        """Sends the rest; the whole answer, up to the server's close."""
        self.sock.sendall(self.rest)
        answer = read_to_end(self.sock)
        self.sock.close()
        return answer.decode("latin-1")


class GracefulStop(unittest.TestCase):
    def test_a_half_sent_submission_is_answered_and_stored_at_each_stop_signal(self):
        for sig, line in STOPS:
            with self.subTest(signal=sig.name), Tarvo(env=UNLIMITED) as t:
                # A kept-alive connection that waits for its next request.
                idle = http.client.HTTPConnection("127.0.0.1", t.port, timeout=WAIT)
                idle.request("GET", "/")
                idle.getresponse().read()
                submission = HalfSent(Visit(t), f"sent during {sig.name}")
                t.signal(sig)
                t.stdout.wait_for(line)
                self.assertEqual(idle.sock.recv(1), b"", "the idle connection is closed")
                idle.close()
                answer = submission.finish()
                self.assertTrue(answer.startswith("HTTP/1.1 302 "), answer)
                self.assertIn("Location: /?status=1\r\n", answer)
                self.assertIn("Connection: close\r\n", answer)
                self.assertEqual(t.exit_status(), 0)
                self.assertRegex(t.stdout.text(), line + "\nDying\n$")
                bodies = [m.get_content() for _, m in read_mailbox(t.path("tarvo.mbox"))]
                self.assertEqual(len(bodies), 1)
                self.assertIn(f"sent during {sig.name}", bodies[0])

    def test_the_stop_waits_no_longer_than_its_timeout(self):
        port = free_port()
        t = Tarvo("-log", "tarvo.log", port=port, env={"TARVO_STOP_TIMEOUT": "1s", **UNLIMITED})
        self.addCleanup(t.stop)
        t.start(wait=False).wait_listening(port)
        # A body that never ends.
        never = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.addCleanup(never.close)
        never.sendall(b"POST /x/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
                      b"Expect: 100-continue\r\n\r\n")
        self.assertTrue(read_head(never).startswith(b"HTTP/1.1 100 Continue"))
        never.sendall(b"a=1")
        started = time.monotonic()
        t.signal(signal.SIGTERM)
        self.assertEqual(t.exit_status(), 0)
        self.assertLess(time.monotonic() - started, 1 + 3, "the stop outlasted its timeout")
        # With -log, the signal's lines are in the log file as well.
        self.assertRegex(read(t.path("tarvo.log")), r"Got signal: terminated\n.*Dying\n$")

    def test_a_bad_stop_timeout_ends_start_up(self):
        for value in ["soon", "-1s", "10"]:
            with self.subTest(value=value):
                t = Tarvo(env={"TARVO_STOP_TIMEOUT": value})
                self.addCleanup(t.stop)
                t.start(wait=False)
                self.assertEqual(t.exit_status(), 1)
                self.assertIn("TARVO_STOP_TIMEOUT", t.stderr.text())
                self.assertIn(value, t.stderr.text())


class LoggedVisit(Visit):
    """A visit to a server that logs to files: its CAPTCHA's digits are read from them."""

    def __init__(self, server, logs):
        self.logs = logs
        super().__init__(server)

    def solution(self):
        pattern = re.compile(r"test-hook: captcha %s (\d+)" % re.escape(self.captcha_id))
        deadline = time.monotonic() + WAIT
        while True:
            for name in self.logs():
                try:
                    with open(name, errors="replace") as f:
                        if m := pattern.search(f.read()):
                            return m.group(1)
                except FileNotFoundError:
                    pass  # renamed meanwhile: listed under its new name next time
            assert time.monotonic() < deadline, "no test-hook line for " + self.captcha_id
            time.sleep(0.01)  # polling a condition, not timing


class Rotation(unittest.TestCase):
    def test_renamed_mailbox_and_log_lose_nothing_under_load(self):
        port = free_port()
        t = Tarvo("-log", "tarvo.log", port=port, env=UNLIMITED, debug=False)
        self.addCleanup(t.stop)
        t.start(wait=False).wait_listening(port)
        senders, step, rotations = 4, 15, 6
        done = threading.Event()
        acknowledged = []
        failures = []
        rotated = []  # the numbers of the rotations done so far
        lock = threading.Condition()

        def logs():
            with lock:
                done = list(rotated)
            names = [t.path("tarvo.log")] + [t.path(f"tarvo.log.{r}") for r in done]
            return [name for name in names if os.path.exists(name)]

        def send(sender):
            try:
                for n in itertools.count():
                    if done.is_set():
                        return
                    marker = f"rotation-{sender}-{n}-end"
                    if LoggedVisit(t, logs).submit(message=marker).header("Location") == "/?status=1":
                        with lock:
                            acknowledged.append(marker)
                            lock.notify_all()
            except Exception as e:  # reported by the test thread
                failures.append(e)
                with lock:
                    lock.notify_all()

        threads = [threading.Thread(target=send, args=(i,)) for i in range(senders)]
        for thread in threads:
            thread.start()
        # Each rotation once more messages have been acknowledged since the last, so the
        # renames fall among the submissions; every other one tells the log at once (SIGUSR1),
        # the others leave it to notice by itself.
        for r in range(1, rotations + 1):
            with lock:
                # A message since the last rename has made the mailbox again.
                self.assertTrue(lock.wait_for(
                    lambda: (len(acknowledged) >= r * step and os.path.exists(t.path("tarvo.mbox"))) or failures,
                    WAIT))
            os.rename(t.path("tarvo.mbox"), t.path(f"tarvo.mbox.{r}"))
            # The log makes its file again within a second of the last rename.
            deadline = time.monotonic() + WAIT
            while not os.path.exists(t.path("tarvo.log")):
                self.assertLess(time.monotonic(), deadline, "the log file was never made again")
                time.sleep(0.01)  # polling a condition, not timing
            os.rename(t.path("tarvo.log"), t.path(f"tarvo.log.{r}"))
            with lock:
                rotated.append(r)
            if r % 2 == 0:
                t.signal(signal.SIGUSR1)
        with lock:
            self.assertTrue(lock.wait_for(lambda: len(acknowledged) >= (rotations + 1) * step or failures, WAIT))
        done.set()
        for thread in threads:
            thread.join(WAIT * 4)
        self.assertEqual(failures, [])

        # A stop writes whatever the log still holds.
        t.signal(signal.SIGTERM)
        self.assertEqual(t.exit_status(), 0)
        mailboxes = ["tarvo.mbox"] + [f"tarvo.mbox.{r}" for r in range(1, rotations + 1)]
        stored = [m.get_content().strip() for f in mailboxes for _, m in read_mailbox(t.path(f))]
        found = [re.search(r"rotation-\d+-\d+-end", body).group(0) for body in stored]
        self.assertEqual(sorted(found), sorted(acknowledged), "each message once, none lost")
        self.assertGreater(len(read_mailbox(t.path("tarvo.mbox"))), 0, "the path is followed after the last rename")

        text = "".join(read(name) for name in logs())
        self.assertEqual(len(re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d SUCCESS-contact: ", text, re.M)),
                         len(acknowledged), "a line for each message, none lost")
        self.assertEqual(len(re.findall(r"test-hook: captcha ", text)), len(acknowledged))
        for line in text.splitlines():
            if line and not line.startswith("\t"):
                self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "whole lines only")
        self.assertIn("SUCCESS-contact: ", read(t.path("tarvo.log")), "the log follows its path too")


def mounted_tmpfs(test, size):
    """A fresh tmpfs of size bytes, unmounted at the test's end; the test is skipped where mounting is not allowed."""
    where = tempfile.mkdtemp(prefix="tarvo-full-")
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", where],
                           capture_output=True, text=True)
    if mount.returncode != 0:
        os.rmdir(where)
        test.skipTest("cannot mount a tmpfs here: " + mount.stderr.strip())
    test.addCleanup(os.rmdir, where)
    test.addCleanup(subprocess.run, ["umount", "-l", where], check=True)
    return where


def fill(directory):
    """Writes a file into directory until the file system is full; its path."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    return path


class Health(unittest.TestCase):
    def test_healthz_follows_a_full_disk_and_recovers(self):
        disk = mounted_tmpfs(self, 256 * 1024)
        server, operators = with_metrics("-mbox", os.path.join(disk, "tarvo.mbox"), env=UNLIMITED)
        self.addCleanup(server.stop)
        self.assertEqual(operators.get("/healthz").status, 200)
        filler = fill(disk)

        for _ in range(2):
            self.assertEqual(Visit(server).submit().header("Location"), "/?status=0&r=6#contact")
        r = operators.get("/healthz")
        self.assertEqual((r.status, r.text), (503, "unavailable: mailbox: no space left on device\n"))

        os.remove(filler)
        self.assertEqual(Visit(server).submit().header("Location"), "/?status=1")
        r = operators.get("/healthz")
        self.assertEqual((r.status, r.text), (200, "ok\n"))
        self.assertEqual(len(read_mailbox(os.path.join(disk, "tarvo.mbox"))), 1)


class ProcessSeries(unittest.TestCase):
    def test_the_process_series_parse_and_promtool_finds_nothing_to_mend(self):
        server, operators = with_metrics()
        self.addCleanup(server.stop)
        Visit(server)
        samples = scrape(operators)
        self.assertGreater(value(samples, "process_cpu_seconds_total"), 0)
        self.assertGreater(value(samples, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreaterEqual(value(samples, "process_virtual_memory_bytes"),
                                value(samples, "process_resident_memory_bytes"))
        # Standard input, output and error, the mailbox and the two listeners at least.
        self.assertGreaterEqual(value(samples, "process_open_fds"), 6)
        self.assertGreaterEqual(value(samples, "process_max_fds"), value(samples, "process_open_fds"))
        self.assertLess(abs(value(samples, "process_start_time_seconds") - time.time()), 600)
        self.assertEqual(value(samples, "process_start_time_seconds"), value(scrape(operators), "process_start_time_seconds"))

        check = subprocess.run(["promtool", "check", "metrics"], input=operators.get("/metrics").body,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, b"")


class RedisCredentials(unittest.TestCase):
    def test_a_refused_password_or_database_ends_start_up_quickly_without_showing_the_password(self):
        redis = RedisServer("--requirepass", "s3cr/et?#", "--databases", "2")
        self.addCleanup(redis.close)
        socket_path = os.path.join(redis.dir, "redis.sock")
        redis.extra += ["--unixsocket", socket_path]
        redis.start()
        port = redis.port
        cases = [
            (f"redis://:wrong%2Fpw@127.0.0.1:{port}", "AUTH: WRONGPASS "),
            (f"redis://127.0.0.1:{port}", "PING: NOAUTH "),
            (f"redis://:s3cr%2Fet%3F%23@127.0.0.1:{port}/5", "SELECT: ERR DB index is out of range"),
            (f"unix://:wrong@{socket_path}", "AUTH: WRONGPASS "),
        ]
        for url, reason in cases:
            with self.subTest(url=url):
                server = Tarvo(env={"TARVO_REDIS": url})
                self.addCleanup(server.stop)
                started = time.monotonic()
                server.start(wait=False)
                self.assertEqual(server.exit_status(), 1)
                self.assertLess(time.monotonic() - started, 5)
                err = server.stderr.text()
                self.assertRegex(err, r"Redis at \S+: refused: " + re.escape(reason))
                for secret in ["wrong", "s3cr"]:
                    self.assertNotIn(secret, err + server.stdout.text())

        # The right password and database: it serves.
        good = Tarvo(env={"TARVO_REDIS": f"unix://:s3cr%2Fet%3F%23@{socket_path}?db=1"}).start()
        self.addCleanup(good.stop)
        self.assertEqual(good.client().get("/").status, 200)
        self.assertNotIn("s3cr", good.stderr.text())


class EncryptionKey(unittest.TestCase):
    def test_each_key_file_that_cannot_encrypt_ends_start_up_with_its_reason(self):
        gnupg = GnuPG()
        self.addCleanup(gnupg.close)
        cases = [
            ("empty", b"", "the key file is empty"),
            ("text", b"my key is on keys.openpgp.org\n", "no armored data found"),
            ("binary", gnupg.gpg("--export", "owner@example.org"), "the key is binary: give it ASCII-armored"),
            ("secret", gnupg.gpg("--armor", "--export-secret-keys", "owner@example.org"), "give the public key"),
            ("signing only", gnupg.gpg("--armor", "--export", "signer@example.org"), "has no encryption keys"),
        ]
        for name, content, reason in cases:
            with self.subTest(key=name):
                t = Tarvo("-gpg", "key.asc")
                self.addCleanup(t.stop)
                with open(t.path("key.asc"), "wb") as f:
                    f.write(content)
                t.start(wait=False)
                self.assertEqual(t.exit_status(), 1)
                self.assertRegex(t.stderr.text(), r"-gpg key\.asc: cannot encrypt to it: .*" + re.escape(reason))
                self.assertFalse(os.path.exists(t.path("tarvo.mbox")), "nothing is stored")

    def test_a_message_that_cannot_be_encrypted_later_is_refused_and_stored_nowhere(self):
        gnupg = GnuPG()
        self.addCleanup(gnupg.close)
        # Good at start-up, expired a few seconds later.
        gnupg.gpg("--quick-gen-key", "Soon <soon@example.org>", "default", "default", "seconds=6")
        cwd = tempfile.mkdtemp(prefix="tarvo-test-")
        self.addCleanup(shutil.rmtree, cwd, True)
        with open(os.path.join(cwd, "soon.asc"), "wb") as f:
            f.write(gnupg.gpg("--armor", "--export", "soon@example.org"))
        port = free_port()
        server = Tarvo("-gpg", "soon.asc", cwd=cwd, env={"TARVO_METRICS": f"127.0.0.1:{port}", **UNLIMITED})
        self.addCleanup(server.stop)
        server.start()
        operators = Browser(port)
        deadline = time.monotonic() + WAIT
        while (location := Visit(server).submit(message="secret words").header("Location")) == "/?status=1":
            self.assertLess(time.monotonic(), deadline, "the key never expired")
        self.assertEqual(location, "/?status=0&r=6#contact")
        r = operators.get("/healthz")
        self.assertEqual(r.status, 503)
        self.assertTrue(r.text.startswith("unavailable: encryption: "), r.text)
        mailbox = read(server.path("tarvo.mbox")) if os.path.exists(server.path("tarvo.mbox")) else ""
        self.assertNotIn("secret words", mailbox)


class StartupLine(unittest.TestCase):
    def test_one_line_says_where_it_serves_delivers_and_keeps_state(self):
        redis = RedisServer("--requirepass", "hunter2").start()
        self.addCleanup(redis.close)
        metrics = free_port()
        cases = [
            ((), {}, r"Serving on 127\.0\.0\.1:(\d+); delivery: mailbox (\S+)/tarvo\.mbox; Redis: none; "
                     r"metrics: none; limits: submissions 30/10m0s, CAPTCHAs 20/10m0s\n"),
            (("-mbox", "box.mbox"), {"TARVO_REDIS": f"redis://:hunter2@127.0.0.1:{redis.port}/1",
                                     "TARVO_METRICS": f"127.0.0.1:{metrics}", "TARVO_SUBMIT_LIMIT": "5/1h"},
             r"Serving on 127\.0\.0\.1:(\d+); delivery: mailbox (\S+)/box\.mbox; "
             r"Redis: redis://:\*\*\*@127\.0\.0\.1:%d/1; metrics: 127\.0\.0\.1:%d; "
             r"limits: submissions 5/1h0m0s, CAPTCHAs 20/10m0s\n" % (redis.port, metrics)),
        ]
        for args, env, line in cases:
            with self.subTest(args=args, env=env):
                t = Tarvo(*args, env=env, debug=False)
                self.addCleanup(t.stop)
                t.start(wait=False)
                m = t.stderr.wait_for(line)
                self.assertEqual(os.path.realpath(m.group(2)), os.path.realpath(t.cwd))
                t.port = int(m.group(1))
                self.assertEqual(t.client().get("/").status, 200, "it serves on the port it names")
                self.assertNotIn("hunter2", t.stderr.text())

    def test_a_fatal_error_reaches_standard_error_as_well_as_the_log_file(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        t = Tarvo("-log", "tarvo.log", port=port)
        self.addCleanup(t.stop)
        t.start(wait=False)
        self.assertEqual(t.exit_status(), 1)
        error = f"listen tcp 127.0.0.1:{port}: bind: address already in use"
        self.assertIn(error, t.stderr.text())
        self.assertIn(error, read(t.path("tarvo.log")))


if __name__ == "__main__":
    unittest.main()
