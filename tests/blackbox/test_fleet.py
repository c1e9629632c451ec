"""Several instances on one Redis serve one site: whatever a visitor meets on one works on the others."""

import concurrent.futures
import os
import re
import tempfile
import threading
import time
import unittest

from harness import WAIT, Browser, Tarvo, Visit, form_action
from redis_server import RedisServer

APOLOGY = "We are experiencing some technical difficulties. Please come back soon!"


def failure(code):
    return f"/?status=0&r={code}#contact"


def browser_on(server, visit):
    """A browser on server that carries the cookies visit's browser got elsewhere."""
    browser = Browser(server.port)
    browser.cookies = dict(visit.browser.cookies)
    return browser


def submit_on(server, visit, solution=None, **fields):
    values = {"email": "visitor@example.org", "subject": "Hello", "message": "Hi there",
              "tarvo": visit.token, "captchaId": visit.captcha_id,
              "captchaSolution": visit.solution() if solution is None else solution}
    values.update(fields)
    return browser_on(server, visit).post(visit.action, values)


def entries(text):
    return [e for e in re.split(r"(?m)^(?=From \S+ \w{3} \w{3} )", text) if e]


class Fleet(unittest.TestCase):
    """Three instances, each in its own directory, on one Redis and one mailbox."""

    def setUp(self):
        self.redis = RedisServer().start()
        self.addCleanup(self.redis.close)
        self.shared = tempfile.mkdtemp(prefix="tarvo-fleet-")
        self.mbox = self.shared + "/shared.mbox"
        self.servers = [self.instance() for _ in range(3)]

    def instance(self, **env):
        values = {"TARVO_REDIS": self.redis.url, "TARVO_MBOX": self.mbox, "TZ": "UTC"}
        values.update(env)
        server = Tarvo(env=values).start()
        self.addCleanup(server.stop)
        return server

    def mailbox(self):
        try:
            with open(self.mbox) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_page_from_a_picture_from_b_submission_to_c_stored_once(self):
        a, b, c = self.servers
        visit = Visit(a)
        png = browser_on(b, visit).get(f"/captcha/{visit.captcha_id}.png")
        self.assertEqual((png.status, png.header("Content-Type")), (200, "image/png"))
        self.assertTrue(png.body.startswith(b"\x89PNG"))
        r = submit_on(c, visit)
        self.assertEqual((r.status, r.header("Location")), (302, "/?status=1"))
        self.assertEqual(len(entries(self.mailbox())), 1)
        # The same answer again, anywhere, is no longer right.
        for server in self.servers:
            r = submit_on(server, visit)
            self.assertEqual(r.header("Location"), failure(3))
        self.assertEqual(len(entries(self.mailbox())), 1)

    def test_reload_on_b_gives_digits_that_c_accepts(self):
        a, b, c = self.servers
        visit = Visit(a)
        self.assertEqual(browser_on(b, visit).get(f"/captcha/{visit.captcha_id}.png?reload=1").status, 200)
        digits = re.findall(r"test-hook: captcha %s (\d+)" % visit.captcha_id,
                            b.stderr.wait_for(r"test-hook: captcha %s \d+" % visit.captcha_id).string)[-1]
        self.assertEqual(submit_on(c, visit, solution=digits).header("Location"), "/?status=1")

    def test_a_wrong_answer_on_b_consumes_the_captcha_for_c(self):
        a, b, c = self.servers
        visit = Visit(a)
        right = visit.solution()
        wrong = "".join("1" if d == "0" else "0" for d in right)
        self.assertEqual(submit_on(b, visit, solution=wrong).header("Location"), failure(3))
        self.assertEqual(submit_on(c, visit, solution=right).header("Location"), failure(3))
        self.assertEqual(self.mailbox(), "")

    def test_a_client_has_one_limit_for_the_whole_fleet(self):
        x, y = (self.instance(TARVO_CAPTCHA_LIMIT="2/1h") for _ in range(2))
        for server in (x, y):
            visit = Visit(server)
            self.assertEqual(visit.submit(solution="0000" if visit.solution() != "0000" else "1111")
                             .header("Location"), failure(3))
        visit = Visit(x)
        self.assertEqual(self.redis.command("EXISTS", "tarvo:captcha:" + visit.captcha_id), "1")
        self.assertEqual(visit.submit().header("Location"), failure(7))
        x.stderr.wait_for(r"Too many attempts from 127\.0\.0\.1: TARVO_CAPTCHA_LIMIT 2/1h")
        # The refused CAPTCHA is spent for every instance.
        self.assertEqual(self.redis.command("EXISTS", "tarvo:captcha:" + visit.captcha_id), "0")

    def test_no_csrf_key_file_is_made_and_all_share_one_key(self):
        for server in self.servers:
            self.assertFalse(os.path.exists(server.path("csrf.key")))
        self.assertEqual(len(self.redis.command("GET", "tarvo:csrf-key")), 88)

    def test_hits_are_counted_for_the_site(self):
        for server in self.servers:
            Visit(server)
        self.assertEqual(self.redis.command("GET", "tarvo:hits"), "3")

    def test_two_instances_appending_at_once_leave_only_whole_entries(self):
        a, b, _ = self.servers
        visits = [Visit(a) for _ in range(12)] + [Visit(b) for _ in range(12)]
        for v in visits:
            v.answer = v.solution()

        def send(i):
            v = visits[i]
            # Half go to the other instance, so both write at once.
            target = (a, b)[(i // 12 + i) % 2]
            return submit_on(target, v, solution=v.answer, message=f"message {i}\n" + "x" * 20000).header("Location")

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            self.assertEqual(list(pool.map(send, range(len(visits)))), ["/?status=1"] * len(visits))
        found = entries(self.mailbox())
        self.assertEqual(len(found), len(visits))
        numbers = set()
        for e in found:
            m = re.search(r"\n\nmessage: message (\d+)\nx{20000}\n\n\n\n$", e)
            self.assertIsNotNone(m, e[:200])
            numbers.add(int(m.group(1)))
        self.assertEqual(numbers, set(range(len(visits))))


class Rotation(unittest.TestCase):
    def setUp(self):
        self.redis = RedisServer().start()
        self.addCleanup(self.redis.close)
        self.servers = []
        for _ in range(3):
            server = Tarvo(env={"TARVO_REDIS": self.redis.url, "TARVO_REFRESH": "2s"}).start()
            self.addCleanup(server.stop)
            self.servers.append(server)

    def keys(self):
        return [form_action(s.client().get("/").text) for s in self.servers]

    def test_all_instances_move_to_each_new_key_together(self):
        first = Visit(self.servers[0])
        old = first.action
        deadline = time.monotonic() + WAIT
        while old in self.keys():  # polling the rotation, not timing it
            self.assertLess(time.monotonic(), deadline, "the key never changed")
            time.sleep(0.05)
        # A second after the first instance shows the new key, all do.
        keys = self.keys()
        deadline = time.monotonic() + WAIT
        while len(set(keys)) != 1:
            self.assertLess(time.monotonic(), deadline, keys)
            time.sleep(0.05)
            keys = self.keys()
        self.assertNotEqual(keys[0], old)
        for server in self.servers:
            with self.subTest(port=server.port):
                self.assertEqual(submit_on(server, first).header("Location"), failure(2))

    def test_a_dead_rotator_is_replaced(self):
        # The first instance to start took the lease; when it dies another takes it over.
        self.assertTrue(self.redis.command("GET", "tarvo:url-key-lease"))
        self.servers[0].stop()
        last = self.servers[2]
        seen = {form_action(last.client().get("/").text)}
        deadline = time.monotonic() + WAIT
        while len(seen) < 3:  # two rotations after the rotator is gone
            self.assertLess(time.monotonic(), deadline, seen)
            time.sleep(0.05)
            seen.add(form_action(last.client().get("/").text))


class Outage(unittest.TestCase):
    def test_redis_stopped_under_load_gives_503_and_code_6_then_service_returns(self):
        redis = RedisServer().start()
        self.addCleanup(redis.close)
        server = Tarvo(env={"TARVO_REDIS": redis.url}).start()
        self.addCleanup(server.stop)
        visit = Visit(server)
        answer = visit.solution()

        stop = threading.Event()
        statuses = []

        def load():
            browser = server.client()
            while not stop.is_set():
                statuses.append(browser.get("/").status)

        workers = [threading.Thread(target=load) for _ in range(4)]
        for w in workers:
            w.start()
        try:
            redis.stop()
            server.stderr.wait_for(r"Redis at redis://127\.0\.0\.1:\d+: unavailable: ")
            page = server.client().get("/")
            self.assertEqual(page.status, 503)
            self.assertEqual(page.text, APOLOGY)
            self.assertTrue(page.header("Retry-After").isdigit())
            self.assertEqual(server.client().get(f"/captcha/{visit.captcha_id}.png").status, 503)
            self.assertEqual(submit_on(server, visit, solution=answer).header("Location"), failure(6))

            redis.start()
            server.stderr.wait_for(r"Redis at redis://127\.0\.0\.1:\d+: answering again")
            deadline = time.monotonic() + WAIT
            while server.client().get("/").status != 200:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        finally:
            stop.set()
            for w in workers:
                w.join()
        self.assertIsNone(server.proc.poll(), "the server is still running")
        self.assertEqual(set(statuses) - {200, 503}, set())
        self.assertIn(503, statuses)
        log = server.stderr.text()
        self.assertEqual(len(re.findall(r"Redis at .*: unavailable: ", log)), 1, log)
        self.assertEqual(len(re.findall(r"Redis at .*: answering again", log)), 1, log)
        fresh = Visit(server)
        self.assertEqual(submit_on(server, fresh).header("Location"), "/?status=1")

    def test_start_while_redis_is_away_serves_503_until_it_comes(self):
        redis = RedisServer()
        self.addCleanup(redis.close)
        server = Tarvo(env={"TARVO_REDIS": redis.url})
        self.addCleanup(server.stop)
        # The key file lets it start without asking Redis for the site's CSRF key.
        with open(server.path("csrf.key"), "w") as f:
            f.write("A" * 86 + "==\n")
        server.start()
        server.stderr.wait_for(r"Redis at redis://127\.0\.0\.1:\d+: unavailable: ")
        self.assertEqual(server.client().get("/").status, 503)
        redis.start()
        deadline = time.monotonic() + WAIT
        while server.client().get("/").status != 200:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual(self.redis_csrf(redis), "")

    @staticmethod
    def redis_csrf(redis):
        return redis.command("GET", "tarvo:csrf-key")


class Settings(unittest.TestCase):
    def test_a_malformed_address_ends_start_up_with_one_line_and_no_password(self):
        server = Tarvo(env={"TARVO_REDIS": "redis://:hunter2@cache:port"})
        self.addCleanup(server.stop)
        server.start(wait=False)
        self.assertEqual(server.exit_status(), 1)
        out = server.stdout.text() + server.stderr.text()
        self.assertIn("TARVO_REDIS must be redis://[:password@]host[:port][/db] or "
                      "unix://[:password@]/path/to/socket[?db=N]: redis://***@cache:port\n", out)
        self.assertNotIn("hunter2", out)

    def test_the_password_never_shows_in_the_log(self):
        with RedisServer("--requirepass", "hunter2") as redis:
            server = Tarvo(env={"TARVO_REDIS": f"redis://:hunter2@127.0.0.1:{redis.port}"})
            self.addCleanup(server.stop)
            server.start()
            self.assertEqual(Visit(server).page.count("<form"), 1)
            server.stderr.wait_for(r"Redis at redis://:\*\*\*@127\.0\.0\.1:\d+: connected")
            self.assertNotIn("hunter2", server.stdout.text() + server.stderr.text())


if __name__ == "__main__":
    unittest.main()
