"""What one client may make the server hold: slow bodies and the descriptors they take, byte
ranges, url-encoded forms. After each, the process still runs and answers the home page."""

import os
import resource
import socket
import threading
import unittest

from harness import WAIT, Browser, SharedServer, Tarvo, free_port
from test_hostile import Alive, read_to_end
from test_robustness import open_descriptors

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
        for _ in range(64):
            self.assertEqual(Browser(server.port).get("/favicon.ico").status, 200)
        limit = open_descriptors(server.proc.pid) + 100
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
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


if __name__ == "__main__":
    unittest.main()
