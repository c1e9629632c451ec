"""The log file keeps every page view's line: under many visitors, across a stop and across a rotation."""

import http.client
import os
import re
import signal
import threading
import time
import unittest

from harness import UNLIMITED, WAIT, Tarvo, free_port, read

VISITOR = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Visitor #(\d+): ", re.M)
ENV = dict(UNLIMITED, TARVO_PAGE_LIMIT="off")


class Visitors:
    """Threads that fetch "/" on kept-alive connections and note each page's visit number."""

    def __init__(self, port, threads=8):
        self.port = port
        self.answered = []
        self.cond = threading.Condition()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._visit, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def _visit(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            while not self.stopping.is_set():
                conn.request("GET", "/", headers={"User-Agent": "log-test"})
                body = conn.getresponse().read().decode()
                with self.cond:
                    self.answered.append(int(re.search(r"counter: (\d+)", body).group(1)))
                    self.cond.notify_all()
        except (OSError, http.client.HTTPException):
            pass  # the server has gone
        finally:
            conn.close()

    def wait_for(self, count):
        with self.cond:
            ok = self.cond.wait_for(lambda: len(self.answered) >= count, WAIT)
        assert ok, f"only {len(self.answered)} pages answered"

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(WAIT)
        with self.cond:
            return list(self.answered)


def logging_server():
    """A server logging to tarvo.log, where its start-up lines go too; the caller stops it."""
    port = free_port()
    server = Tarvo("-log", "tarvo.log", env=ENV, port=port)
    server.start(wait=False)
    server.wait_listening(port)
    return server


def visits_in(*paths):
    numbers = []
    for path in paths:
        numbers += [int(n) for n in VISITOR.findall(read(path))]
    return numbers


class StopKeepsEveryLine(unittest.TestCase):
    def test_every_answered_visit_is_logged_after_a_stop(self):
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                server = logging_server()
                self.addCleanup(server.stop)
                visitors = Visitors(server.port)
                visitors.wait_for(2000)
                server.signal(sig)  # while the visitors still run
                self.assertEqual(server.exit_status(), 0)
                answered = visitors.stop()
                logged = visits_in(server.path("tarvo.log"))
                self.assertEqual(len(logged), len(set(logged)), "a line written twice")
                self.assertEqual(set(answered) - set(logged), set(), "answered visits missing from the log")


class RotationByRename(unittest.TestCase):
    def rotate(self, reopen):
        server = logging_server()
        self.addCleanup(server.stop)
        log, rotated = server.path("tarvo.log"), server.path("tarvo.log.1")
        visitors = Visitors(server.port)
        visitors.wait_for(500)
        os.rename(log, rotated)
        reopen(server)
        deadline = time.monotonic() + WAIT
        while not (os.path.exists(log) and VISITOR.search(read(log))):
            self.assertLess(time.monotonic(), deadline, "no line in a new log file")
            time.sleep(0.02)  # polling a condition, not timing
        # Reopened: the old file is complete, and later lines go to the new one.
        old_size = os.path.getsize(rotated)
        visitors.wait_for(len(visitors.answered) + 500)
        answered = visitors.stop()
        server.signal(signal.SIGINT)
        self.assertEqual(server.exit_status(), 0)
        self.assertEqual(os.path.getsize(rotated), old_size)
        logged = visits_in(rotated, log)
        self.assertEqual(len(logged), len(set(logged)), "a line written twice")
        self.assertEqual(set(answered) - set(logged), set(), "answered visits missing from both files")
        self.assertGreaterEqual(len(visits_in(log)), 500)

    def test_sigusr1_reopens_at_once(self):
        self.rotate(lambda server: server.signal(signal.SIGUSR1))

    def test_a_renamed_log_is_noticed_without_a_signal(self):
        self.rotate(lambda server: None)


if __name__ == "__main__":
    unittest.main()
