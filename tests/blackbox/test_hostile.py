"""One client against the whole server: huge fields, resets mid-file, unbounded trailers and
extensions, slow or silent connections, smuggling framing, trailers posing as headers.
After each, the process still runs and answers the home page on a new connection."""

import os
import resource
import socket
import struct
import threading
import time
import unittest

from harness import WAIT, Browser, SharedServer, Tarvo, Visit
from test_robustness import exchange, open_descriptors, request, sanitizer_reports, wait_until

BIG_FILE = 8 << 20


def socket_inodes(pid):
    fds = f"/proc/{pid}/fd"
    found = set()
    for fd in os.listdir(fds):
        try:
            found.add(os.readlink(os.path.join(fds, fd)))
        except FileNotFoundError:
            pass  # closed meanwhile
    return found


def server_side_inode(server_port, client_port):
    """The descriptor name of the server's end of a loopback connection, from /proc/net/tcp."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1].split(":")[1], fields[2].split(":")[1]
            # An old connection of the same ports may linger in TIME_WAIT, without an inode.
            if int(local, 16) == server_port and int(remote, 16) == client_port and fields[9] != "0":
                return f"socket:[{fields[9]}]"
    return None  # not accepted yet


def write_big_file(server):
    os.makedirs(server.path("static", "css"), exist_ok=True)
    with open(server.path("static", "css", "big.css"), "wb") as f:
        f.write(b"a" * BIG_FILE)


def read_to_end(s):
    """What the server sends until it closes or resets the connection (a time-out fails)."""
    received = b""
    try:
        while chunk := s.recv(65536):
            received += chunk
    except ConnectionError:
        pass
    return received


def responses(received):
    return received.count(b"HTTP/1.1 ") + received.count(b"HTTP/1.0 ")


def body_of(received):
    return received.partition(b"\r\n\r\n")[2]


def chunked(body, trailers=b""):
    return b"%x\r\n%s\r\n0\r\n%s\r\n" % (len(body), body, trailers)


class Alive:
    def check_alive(self, server):
        self.assertIsNone(server.proc.poll(), server.stderr.text()[-2000:])
        self.assertEqual(Browser(server.port).get("/").status, 200)
        self.assertEqual(sanitizer_reports(server), [])


class Framing(SharedServer, Alive):
    def test_a_last_coding_other_than_chunked_is_refused_and_its_body_never_read_as_a_request(self):
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        for coding in (b"gzip", b"identity", b"xchunked", b"chunked, identity", b"chunked, chunked",
                       b"gzip, chunked", b"chunked;a=b", b"chunked ;q=1", b""):
            with self.subTest(coding=coding):
                head = b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: " + coding + b"\n"
                status, received, _ = exchange(self.server.port, request(head, smuggled))
                self.assertEqual(status, 501, received[:300])
                self.assertEqual(body_of(received), b"Unsupported transfer encoding")
                self.assertEqual(responses(received), 1, received)
        self.check_alive(self.server)

    def test_a_request_needs_exactly_one_well_formed_host(self):
        cases = [
            (b"GET / HTTP/1.1\n", 400, b"400 Bad Request: missing required Host header"),
            (b"GET / HTTP/1.1\nHost: a\nHost: b\n", 400, b"400 Bad Request: too many Host headers"),
            (b"GET /favicon.ico HTTP/1.0\n", 200, None),
            (b"GET /favicon.ico HTTP/1.1\nHost:\n", 200, None),
            (b"GET /favicon.ico HTTP/1.1\nHost: [::1]:8080\n", 200, None),
            (b"GET /favicon.ico HTTP/1.1\nHost: xn--e1afmkfd.example:80\n", 200, None),
            (b"GET / HTTP/1.1\nHost: a, b\n", 400, b"400 Bad Request: malformed Host header"),
            (b"GET / HTTP/1.1\nHost: a b\n", 400, b"400 Bad Request: malformed Host header"),
            (b"GET / HTTP/1.1\nHost: a/../<x>\n", 400, b"400 Bad Request: malformed Host header"),
            (b"GET / HTTP/1.1\nHost: user@a\n", 400, b"400 Bad Request: malformed Host header"),
            (b"GET / HTTP/1.0\nHost: a:b\n", 400, b"400 Bad Request: malformed Host header"),
        ]
        for head, want, text in cases:
            with self.subTest(head=head):
                status, received, _ = exchange(self.server.port, request(head))
                self.assertEqual(status, want, received[:300])
                if text is not None:
                    self.assertEqual(body_of(received), text)
        self.check_alive(self.server)

    def test_a_declared_length_over_its_limit_is_413(self):
        cases = [
            (b"application/x-www-form-urlencoded", 10 << 20),
            (b"text/plain", 10 << 20),
            (b"multipart/form-data; boundary=b", 32 << 20),
        ]
        for kind, limit in cases:
            for length, want in ((limit + 1, 413), (1 << 62, 413)):
                with self.subTest(kind=kind, length=length):
                    head = b"POST / HTTP/1.1\nHost: x\nContent-Type: %s\nContent-Length: %d\n" % (kind, length)
                    status, received, _ = exchange(self.server.port, request(head))
                    self.assertEqual(status, want, received[:300])
        self.check_alive(self.server)


class BigFields(SharedServer, Alive):
    """Beast's own header container cannot hold a field of 64 KiB; the server must."""

    def test_fields_of_any_size_within_the_header_limit_are_served(self):
        big = 100 << 10
        cases = [
            ("cookie", b"GET / HTTP/1.1\nHost: x\nCookie: a=" + b"b" * big + b"\n", 200),
            ("value", b"GET / HTTP/1.1\nHost: x\nX-Big: " + b"v" * big + b"\n", 200),
            ("name", b"GET / HTTP/1.1\nHost: x\nX-" + b"n" * 70000 + b": 1\n", 200),
            ("range", b"GET /favicon.ico HTTP/1.1\nHost: x\nRange: bytes=" +
             b",".join(b"%d-%d" % (i, i) for i in range(12000)) + b"\n", None),
            ("user agent", b"GET / HTTP/1.1\nHost: x\nUser-Agent: " + b"u" * big + b"\n", 200),
        ]
        for name, head, want in cases:
            with self.subTest(field=name):
                status, received, _ = exchange(self.server.port, request(head))
                self.assertIsNotNone(status, received[:300])
                if want is None:
                    self.assertLess(status, 500, received[:300])
                else:
                    self.assertEqual(status, want, received[:300])
        self.check_alive(self.server)

    def test_a_head_over_the_limit_is_431(self):
        head = b"GET / HTTP/1.1\nHost: x\nX-Big: " + b"v" * (1 << 20) + b"\n"
        status, received, _ = exchange(self.server.port, request(head))
        self.assertEqual(status, 431, received[:300])
        self.check_alive(self.server)


class ChunkedBodies(SharedServer, Alive):
    def post(self, body):
        head = b"POST /nowhere HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n"
        return exchange(self.server.port, request(head, body))

    def test_large_trailers_are_read_and_dropped(self):
        status, received, _ = self.post(chunked(b"a=1", b"X-Trailer: " + b"t" * (100 << 10) + b"\r\n"))
        self.assertEqual(status, 403, received[:300])  # the CSRF layer's answer: the request was read whole
        self.check_alive(self.server)

    def test_trailers_and_extensions_are_bounded(self):
        cases = [
            ("one trailer of 2 MiB", chunked(b"a", b"X-T: " + b"t" * (2 << 20) + b"\r\n"), 431),
            ("many trailers", chunked(b"a", b"X-T: tttttttttttttttttttt\r\n" * 60000), 431),
            ("one extension of 2 MiB", b"1;e=" + b"x" * (2 << 20) + b"\r\na\r\n0\r\n\r\n", 413),
            ("extensions past the body limit", (b"1;e=" + b"x" * 60000 + b"\r\na\r\n") * 200 + b"0\r\n\r\n", 413),
        ]
        for name, body, want in cases:
            with self.subTest(case=name):
                status, received, _ = self.post(body)
                self.assertEqual(status, want, received[:300])
        self.check_alive(self.server)

    def test_an_endless_trailer_is_cut_off_without_growing_the_process(self):
        def rss():
            with open(f"/proc/{self.server.proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024

        before = rss()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: ")
            try:
                for _ in range(64):
                    s.sendall(b"t" * (1 << 20))
            except OSError:
                pass  # refused and closed: what was held is what counts
            received = read_to_end(s)
        self.assertTrue(received.startswith(b"HTTP/1.1 431 "), received[:300])
        self.assertLess(rss() - before, 64 << 20)
        self.check_alive(self.server)

    def test_trailers_never_become_headers(self):
        visit = Visit(self.server)
        cookie = "tarvo=" + visit.browser.cookies["tarvo"]
        body = ("email=a%40example.org&message=hi&captchaId=" + visit.captcha_id + "&captchaSolution=1").encode()
        trailers = ("Cookie: " + cookie + "\r\nX-CSRF-Token: " + visit.token + "\r\n").encode()
        head = ("POST " + visit.action + " HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n"
                "Content-Type: application/x-www-form-urlencoded\n").encode()
        status, received, _ = exchange(self.server.port, request(head, chunked(body, trailers)))
        self.assertEqual(status, 403, received[:300])
        # The same values in the head pass the CSRF layer.
        head += ("Cookie: " + cookie + "\nX-CSRF-Token: " + visit.token + "\n").encode()
        status, received, _ = exchange(self.server.port, request(head, chunked(body)))
        self.assertEqual(status, 302, received[:300])
        self.check_alive(self.server)


class ResetDuringAFile(unittest.TestCase, Alive):
    def test_clients_that_reset_while_a_large_file_is_sent_do_not_end_the_process(self):
        server = Tarvo().start()
        self.addCleanup(server.stop)
        write_big_file(server)
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /static/css/big.css HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(s.recv(1024).startswith(b"HTTP/1.1 200 "))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.check_alive(server)


class Timeouts(SharedServer, Alive):
    """Short timeouts through the environment; nothing here waits longer than they make it."""

    ENV = {"TARVO_HEADER_TIMEOUT": "1s", "TARVO_BODY_TIMEOUT": "1s", "TARVO_IDLE_TIMEOUT": "1s", "TARVO_SEND_TIMEOUT": "1s"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        write_big_file(cls.server)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
        self.addCleanup(s.close)
        return s

    def test_a_silent_connection_is_closed_without_an_answer(self):
        self.assertEqual(read_to_end(self.connect()), b"")
        self.check_alive(self.server)

    def test_a_head_sent_a_byte_at_a_time_gets_408_at_the_header_timeout(self):
        s = self.connect()
        head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 40
        stop = threading.Event()
        sent = []

        def trickle():
            for byte in head:
                if stop.wait(0.1):
                    return
                try:
                    s.send(bytes([byte]))
                    sent.append(byte)
                except OSError:
                    return

        t = threading.Thread(target=trickle)
        t.start()
        received = read_to_end(s)
        stop.set()
        t.join()
        self.assertTrue(received.startswith(b"HTTP/1.1 408 "), received[:300])
        self.assertLess(len(sent), len(head), "a byte now and then extended the header timeout")
        self.check_alive(self.server)

    def test_a_body_that_stops_gets_408(self):
        s = self.connect()
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
        received = read_to_end(s)
        self.assertTrue(received.startswith(b"HTTP/1.1 408 "), received[:300])
        self.check_alive(self.server)

    def test_a_kept_alive_connection_is_closed_when_idle(self):
        s = self.connect()
        s.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n")
        received = read_to_end(s)
        self.assertEqual(responses(received), 1, received[:300])
        self.assertTrue(received.startswith(b"HTTP/1.1 200 "))
        self.check_alive(self.server)

    def test_a_reader_that_takes_nothing_is_dropped_at_the_send_timeout(self):
        pid = self.server.proc.pid
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.server.port))
        s.sendall(b"GET /static/css/big.css HTTP/1.1\r\nHost: x\r\n\r\n")
        server_end = None

        def accepted():
            nonlocal server_end
            server_end = server_side_inode(self.server.port, s.getsockname()[1])
            return server_end is not None

        wait_until(accepted, "the server to accept the connection")
        wait_until(lambda: server_end not in socket_inodes(pid), "the server to drop the stalled reader")
        s.settimeout(WAIT)
        self.assertLess(len(read_to_end(s)), BIG_FILE)
        self.check_alive(self.server)


class DescriptorPressure(unittest.TestCase, Alive):
    def test_idle_kept_alive_connections_make_room_for_new_visitors(self):
        server = Tarvo().start()
        self.addCleanup(server.stop)
        # Each I/O thread opens a few descriptors of its own on first use: warm them all up,
        # then leave room for a known number of connections.
        for _ in range(64):
            self.assertEqual(Browser(server.port).get("/favicon.ico").status, 200)
        limit = open_descriptors(server.proc.pid) + 100
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        kept = []
        for _ in range(70):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
            s.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = s.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:300])
            kept.append(s)
            held.append(s)
        # Connections that send nothing fill what is left, and a few more wait in the backlog.
        for _ in range(50):
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=WAIT))
        self.assertEqual(Browser(server.port).get("/").status, 200)
        kept[0].settimeout(WAIT)
        self.assertEqual(kept[0].recv(1), b"", "the oldest idle connection is closed first")
        self.assertIsNone(server.proc.poll())
        self.assertEqual(sanitizer_reports(server), [])


if __name__ == "__main__":
    unittest.main()
