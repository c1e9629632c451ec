"""Several instances on one Redis serve one site: whatever a visitor meets on one works on the others."""

import concurrent.futures
import os
import re
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

from harness import WAIT, Browser, Tarvo, Visit, compared_key, form_action, key_after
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

    def wait_until_all_leave(self, action):
        """Polls the pages until every instance shows one key, not action's; returns that action."""
        deadline = time.monotonic() + WAIT
        keys = self.keys()
        while action in keys or len(set(keys)) != 1:  # polling the rotation, not timing it
            self.assertLess(time.monotonic(), deadline, keys)
            time.sleep(0.05)
            keys = self.keys()
        return keys[0]

    def test_all_instances_move_to_each_new_key_together_and_keep_the_one_before(self):
        deadline = time.monotonic() + WAIT
        visits = [Visit(server) for server in self.servers]
        while len({visit.action for visit in visits}) != 1:  # loaded across a change: again
            self.assertLess(time.monotonic(), deadline)
            visits = [Visit(server) for server in self.servers]
        old = visits[0].action
        new = self.wait_until_all_leave(old)
        # One rotation old, each page is good on another instance (judged by the key that
        # instance held when it compared: a machine too slow for one rotation proves nothing).
        accepted = 0
        for n, visit in enumerate(visits):
            server = self.servers[(n + 1) % len(self.servers)]
            with self.subTest(port=server.port):
                location = submit_on(server, visit).header("Location")
                if compared_key(server, visit.key) == new.split("/")[1]:
                    self.assertEqual(location, "/?status=1")
                    accepted += 1
                else:
                    self.assertEqual(location, failure(2))
        self.assertGreater(accepted, 0, "no submission came within one rotation")
        # Two rotations old, they fail on every instance.
        self.wait_until_all_leave(new)
        for server in self.servers:
            with self.subTest(port=server.port):
                self.assertEqual(submit_on(server, visits[0], solution="1").header("Location"), failure(2))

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


class LateInstance(unittest.TestCase):
    """An instance started after a change takes the site's key before from Redis."""

    REFRESH = "6s"  # room for an instance to start within one rotation on a busy machine

    def setUp(self):
        self.redis = RedisServer().start()
        self.addCleanup(self.redis.close)
        self.first = self.instance()

    def instance(self):
        server = Tarvo(env={"TARVO_REDIS": self.redis.url, "TARVO_REFRESH": self.REFRESH}).start()
        self.addCleanup(server.stop)
        return server

    def test_a_page_from_before_the_change_is_good_on_it(self):
        # Judged by the key the new instance held when it compared: a machine too slow to
        # start one within a rotation only makes the test try again.
        for _ in range(3):
            visit = Visit(self.first)
            next_key = key_after(self.first, visit.key)
            late = self.instance()
            location = submit_on(late, visit).header("Location")
            if compared_key(late, visit.key) == next_key:
                self.assertEqual(location, "/?status=1")
                return
            self.assertEqual(location, failure(2))
        self.fail("no instance started and took a submission within one rotation")


class Outage(unittest.TestCase):
    def test_redis_stopped_under_load_gives_503_and_code_6_then_service_returns(self):
        redis = RedisServer().start()
        self.addCleanup(redis.close)
        # The load is one client's, far past the page limit.
        server = Tarvo(env={"TARVO_REDIS": redis.url, "TARVO_PAGE_LIMIT": "off"}).start()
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


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


class HostileRedis:
    """A server that speaks enough RESP to be taken for Redis: PING is answered, every other
    command gets `answer`, a function writing to the socket."""

    def __init__(self, answer):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                reader = self.request.makefile("rb")
                try:
                    while True:
                        head = reader.readline()
                        if not head.startswith(b"*"):
                            return
                        args = []
                        for _ in range(int(head[1:])):
                            size = int(reader.readline()[1:])
                            args.append(reader.read(size + 2)[:-2])
                        if args[0].upper() == b"PING":
                            self.request.sendall(b"+PONG\r\n")
                        else:
                            answer(self.request)
                except (OSError, ValueError):
                    return

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"redis://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def garbage(sock):
    sock.sendall(b"?this is not RESP\r\n")


def huge_string(sock):
    sock.sendall(b"$1000000000\r\n")
    chunk = b"x" * 65536
    for _ in range(16384):  # up to the whole gigabyte, unless the client hangs up first
        sock.sendall(chunk)


def huge_array(sock):
    sock.sendall(b"*200000000\r\n" + b":1\r\n" * 4096)


class HostileReplies(unittest.TestCase):
    def serve(self, answer):
        redis = HostileRedis(answer)
        self.addCleanup(redis.close)
        server = Tarvo(env={"TARVO_REDIS": redis.url, "TARVO_PAGE_LIMIT": "off"})
        self.addCleanup(server.stop)
        with open(server.path("csrf.key"), "w") as f:  # no CSRF key is asked of this Redis
            f.write("A" * 86 + "==\n")
        return server.start()

    def test_a_redis_that_answers_garbage_gives_one_outage_pair_a_minute(self):
        server = self.serve(garbage)
        for _ in range(60):
            self.assertEqual(server.client().get("/").status, 503)
        server.stderr.wait_for(r"Redis at redis://127\.0\.0\.1:\d+: unavailable: ")
        log = server.stderr.text()
        self.assertEqual(len(re.findall(r"Redis at .*: unavailable: ", log)), 1, log)
        self.assertLessEqual(len(re.findall(r"Redis at .*: answering again", log)), 1, log)
        self.assertEqual(server.client().get("/").text, APOLOGY)

    def test_a_reply_past_the_limits_is_dropped_unread(self):
        for answer, reason in ((huge_string, "a reply of more than 1 MiB"),
                               (huge_array, "a reply of more than 1024 elements")):
            with self.subTest(reason=reason):
                server = self.serve(answer)
                before = rss_kib(server.proc.pid)
                for _ in range(5):
                    self.assertEqual(server.client().get("/").status, 503)
                server.stderr.wait_for(r"Redis at .*: unavailable: protocol error: " + reason)
                self.assertLess(rss_kib(server.proc.pid) - before, 64 * 1024, "held no more than a few MiB")
                self.assertEqual(server.client().get("/").status, 503)
                self.assertIsNone(server.proc.poll())


class LimitsInRedis(unittest.TestCase):
    def test_a_full_redis_refuses_the_submission_never_lets_it_through(self):
        redis = RedisServer("--maxmemory-policy", "noeviction").start()
        self.addCleanup(redis.close)
        server = Tarvo(env={"TARVO_REDIS": redis.url}).start()
        self.addCleanup(server.stop)
        visit = Visit(server)
        answer = visit.solution()
        # Full: it holds more than its maxmemory, so it refuses every write that may take memory.
        subprocess.run(["redis-cli", "-p", str(redis.port), "-x", "SET", "filler"], input=b"x" * (2 << 20),
                       capture_output=True, timeout=WAIT, check=True)
        redis.command("CONFIG", "SET", "maxmemory", "1mb")
        r = submit_on(server, visit, solution=answer)
        self.assertEqual(r.header("Location"), failure(6))
        server.stderr.wait_for(r"Submission refused, the limits cannot count: redis: OOM ")
        self.assertNotIn("SUCCESS-contact", server.stderr.text())
        self.assertEqual(redis.command("EXISTS", "tarvo:captcha:" + visit.captcha_id), "0", "the CAPTCHA is spent")
        redis.command("CONFIG", "SET", "maxmemory", "0")
        self.assertEqual(submit_on(server, Visit(server)).header("Location"), "/?status=1")

    def test_only_a_policy_that_evicts_keys_without_expiry_is_warned_of(self):
        for policy, warned in (("allkeys-lru", True), ("allkeys-random", True), ("volatile-lru", False),
                               ("noeviction", False)):
            with self.subTest(policy=policy), RedisServer("--maxmemory-policy", policy) as redis:
                server = Tarvo(env={"TARVO_REDIS": redis.url}).start()
                try:
                    self.assertEqual(server.client().get("/").status, 200)
                    # The warning, when there is one, follows the connection's first answer.
                    server.stderr.wait_for(r"Redis at .*: connected")
                    if warned:
                        server.stderr.wait_for(
                            r"Warning: Redis at redis://127\.0\.0\.1:\d+ has maxmemory-policy %s, which may evict "
                            r"the CSRF key and the limits' counts: run it with noeviction or a volatile-\* policy$"
                            % policy)
                    else:
                        self.assertEqual(redis.command("CONFIG", "GET", "maxmemory-policy").split()[-1], policy)
                        Visit(server)  # a round trip after the policy's answer
                    self.assertEqual(server.stderr.text().count("maxmemory-policy"), 1 if warned else 0)
                finally:
                    server.stop()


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
