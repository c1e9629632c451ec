"""What one client may make the server hold: slow bodies and the descriptors they take, byte
ranges, url-encoded forms. After each, the process still runs and answers the home page."""

import os
import re
import socket
import threading
import unittest
import urllib.parse

from harness import WAIT, Browser, SharedServer, Tarvo, Visit, free_port, read
from test_hostile import Alive, body_of, leave_room, read_to_end
from test_robustness import exchange, request

DRIP_HEAD = (b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             b"Content-Length: 100000\r\n\r\n")


def drip(port, every, stop, sent):
    """Sends DRIP_HEAD, then a body byte each `every` seconds until the server answers or stop is set;
    returns what the server sent back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    with s:
        s.sendall(DRIP_HEAD)
        received = []

        def reader():
            received.append(read_to_end(s))

        t = threading.Thread(target=reader)
        t.start()
        while t.is_alive() and not stop.wait(every):
            try:
                s.send(b"a")
                sent.append(1)
            except OSError:
                break
        t.join(WAIT)
        return received[0] if received else b""


class SlowBodies(unittest.TestCase, Alive):
    """A body that never pauses as long as the body timeout must still keep the least rate."""

    def start(self, env):
        metrics = free_port()
        server = Tarvo(env={"TARVO_BODY_TIMEOUT": "1s", "TARVO_METRICS": f"127.0.0.1:{metrics}", **env}).start()
        self.addCleanup(server.stop)
        return server, metrics

    def test_a_dripping_body_gets_408_once_the_body_timeout_has_passed_on_both_listeners(self):
        server, metrics = self.start({})
        for port in (server.port, metrics):
            with self.subTest(port=port):
                stop, sent = threading.Event(), []
                received = drip(port, 0.2, stop, sent)
                stop.set()
                self.assertTrue(received.startswith(b"HTTP/1.1 408 "), received[:300])
                # About five bytes in a second and a little more: far from the whole body.
                self.assertLess(len(sent), 100)
        self.check_alive(server)

    def test_with_the_rate_off_only_pauses_count(self):
        server, _ = self.start({"TARVO_BODY_MIN_RATE": "off"})
        s = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
        self.addCleanup(s.close)
        s.sendall(DRIP_HEAD.replace(b"100000", b"12"))
        # Twelve bytes over more than the body timeout, never pausing as long as it.
        done = threading.Event()
        for _ in range(12):
            done.wait(0.15)
            s.send(b"a")
        received = s.recv(65536)
        self.assertTrue(received.startswith(b"HTTP/1.1 403 "), received[:300])  # read whole: the CSRF layer answers
        self.check_alive(server)

    def test_a_bad_rate_ends_start_up_naming_it(self):
        for value in ("0", "fast", "1k"):
            with self.subTest(value=value):
                t = Tarvo(env={"TARVO_BODY_MIN_RATE": value})
                t.start(wait=False)
                try:
                    self.assertEqual(t.exit_status(), 1)
                    self.assertIn(f"TARVO_BODY_MIN_RATE must be bytes a second (as 1024) or off: {value}\n",
                                  t.stderr.text())
                finally:
                    t.stop()


class DescriptorShedding(unittest.TestCase, Alive):
    def test_slow_bodies_make_room_for_new_visitors_the_slowest_first(self):
        server = Tarvo().start()
        self.addCleanup(server.stop)
        leave_room(server, 100)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])

        def dripper(body=b""):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
            s.sendall(DRIP_HEAD + body)
            held.append(s)
            return s

        # The first has sent much of its body; the next ones only their heads, and more
        # of them than there are descriptors, so some wait in the backlog.
        fast = dripper(b"a" * 50000)
        slow = [dripper() for _ in range(150)]
        self.assertEqual(Browser(server.port).get("/").status, 200)
        slow[0].settimeout(WAIT)
        self.assertEqual(read_to_end(slow[0]), b"", "a slow body is closed to make room")
        fast.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="the body with the most progress is kept"):
            fast.recv(1)
        self.check_alive(server)


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def rss(pid):
    return memory_kib(pid, "VmRSS") * 1024


def numbered(size):
    """Bytes whose every line tells its offset, so a part shows where it was cut from."""
    out, at = [], 0
    while at < size:
        line = b"%d\n" % at
        out.append(line)
        at += len(line)
    return b"".join(out)[:size]


def parts(received):
    """The (Content-Range, bytes) of each part of a multipart/byteranges answer."""
    head, _, body = received.partition(b"\r\n\r\n")
    boundary = re.search(rb"boundary=(\w+)", head).group(1)
    found = []
    for part in body.split(b"--" + boundary)[1:-1]:
        fields, _, data = part.partition(b"\r\n\r\n")
        found.append((re.search(rb"Content-Range: (\S+ \S+)", fields).group(1), data[:-2]))
    return found


class Ranges(SharedServer, Alive):
    BIG = 20 << 20

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.text = numbered(cls.BIG)
        os.makedirs(cls.server.path("static", "css"), exist_ok=True)
        with open(cls.server.path("static", "css", "big.css"), "wb") as f:
            f.write(cls.text)

    def get(self, path, ranges):
        head = b"GET %s HTTP/1.1\nHost: x\nRange: bytes=%s\n" % (path, ranges.encode())
        return exchange(self.server.port, request(head))

    def test_parts_of_a_large_file_come_sorted_and_joined_from_the_file(self):
        status, received, _ = self.get(b"/static/css/big.css", "1000000-1000099,0-99,50-149,5000000-5000999")
        self.assertEqual(status, 206, received[:300])
        self.assertEqual(parts(received), [
            (b"bytes 0-149/%d" % self.BIG, self.text[:150]),
            (b"bytes 1000000-1000099/%d" % self.BIG, self.text[1000000:1000100]),
            (b"bytes 5000000-5000999/%d" % self.BIG, self.text[5000000:5001000]),
        ])
        length = int(re.search(rb"Content-Length: (\d+)", received).group(1))
        self.assertEqual(length, len(body_of(received)))
        self.check_alive(self.server)

    def test_a_flood_of_overlapping_ranges_left_unread_holds_little(self):
        # A thousand 16 KiB ranges, each a byte further on: one range once joined.
        flood = ",".join(f"{i}-{i + 16383}" for i in range(1000))
        status, received, _ = self.get(b"/static/css/big.css", flood)
        self.assertEqual(status, 206, received[:300])
        self.assertIn(b"Content-Range: bytes 0-17382/%d\r\n" % self.BIG, received)
        self.assertEqual(body_of(received), self.text[:17383])

        before = rss(self.server.proc.pid)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /static/css/big.css HTTP/1.1\r\nHost: x\r\nRange: bytes=%s\r\n\r\n" % flood.encode())
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 206 "))
            held.append(s)
        self.assertLess(rss(self.server.proc.pid) - before, 64 << 20)
        self.check_alive(self.server)

    def test_the_captcha_sound_bounds_its_ranges_the_same_way(self):
        wav = b"/captcha/%s.wav" % Visit(self.server).captcha_id.encode()
        status, whole, _ = exchange(self.server.port, request(b"GET %s HTTP/1.1\nHost: x\n" % wav))
        self.assertEqual(status, 200, whole[:300])
        size = len(body_of(whole))
        cases = [
            # Adjacent single bytes join into one range.
            (",".join(f"{i}-{i}" for i in range(3000)), 206, b"Content-Range: bytes 0-2999/%d\r\n" % size),
            # Many separate ones get the whole sound.
            (",".join(f"{2 * i}-{2 * i}" for i in range(3000)), 200, b"Content-Length: %d\r\n" % size),
            # Sixteen are answered in parts, seventeen get the whole.
            (",".join(f"{i * 40}-{i * 40}" for i in range(16)), 206, b"Content-Range: bytes 600-600/%d\r\n" % size),
            (",".join(f"{i * 40}-{i * 40}" for i in range(17)), 200, b"Content-Length: %d\r\n" % size),
        ]
        for ranges, want, field in cases:
            with self.subTest(ranges=ranges[:40]):
                status, received, _ = self.get(wav, ranges)
                self.assertEqual(status, want, received[:300])
                self.assertIn(field, received)
        self.check_alive(self.server)


class RepeatedNames(unittest.TestCase, Alive):
    """A url-encoded body of one name repeated millions of times costs about its own size."""

    def test_a_10_mib_body_of_one_repeated_name_is_read_whole_and_cheaply(self):
        server = Tarvo(env={"TARVO_SUBMIT_LIMIT": "off", "TARVO_CAPTCHA_LIMIT": "off"}).start()
        self.addCleanup(server.stop)
        visit = Visit(server)
        fields = urllib.parse.urlencode({"email": "visitor@example.org", "subject": "Hello", "message": "Hi there",
                                         "tarvo": visit.token, "captchaId": visit.captcha_id,
                                         "captchaSolution": visit.solution()})
        body = fields + "&a=first" + "&a" * ((10 << 20) - len(fields) - 8 >> 1)
        self.assertLessEqual(len(body), 10 << 20)
        before = memory_kib(server.proc.pid, "VmHWM")
        r = visit.browser.request("POST", visit.action, body=body,
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((r.status, r.header("Location")), (302, "/?status=1"))
        mailbox = read(server.path("tarvo.mbox"))
        self.assertIn("a: first", mailbox)
        self.assertIn("Hi there", mailbox)
        # The body itself and what the sanitizers keep of it; five million values used to cost 26 times that.
        self.assertLess(memory_kib(server.proc.pid, "VmHWM") - before, 100 << 10)
        self.check_alive(server)


if __name__ == "__main__":
    unittest.main()
