"""Health and metrics on the operators' listener (TARVO_METRICS), apart from the public one."""

import sys
import time
import unittest

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # Debian's python3-prometheus-client, read by an interpreter installed beside the system's.
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

from fake_sendgrid import FakeSendgrid
from harness import WAIT, Browser, Tarvo, Visit, free_port
from redis_server import RedisServer

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def with_metrics(*args, env=None):
    """A server with its operators' listener on a free loopback port, started."""
    port = free_port()
    server = Tarvo(*args, env={"TARVO_METRICS": f"127.0.0.1:{port}", **(env or {})}).start()
    server.stderr.wait_for(r"Info: health and metrics on 127\.0\.0\.1:%d" % port)
    return server, Browser(port)


def scrape(operators):
    """The samples of /metrics, by name and labels, after checking that it parses."""
    r = operators.get("/metrics")
    assert r.status == 200, r.status
    assert r.header("Content-Type") == CONTENT_TYPE, r.header("Content-Type")
    samples = {}
    for family in text_string_to_metric_families(r.text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def wait_health(operators, status):
    deadline = time.monotonic() + WAIT
    while (r := operators.get("/healthz")).status != status:
        assert time.monotonic() < deadline, f"/healthz stayed {r.status}"
        time.sleep(0.05)  # polling a condition, not timing
    return r


class Metrics(unittest.TestCase):
    def setUp(self):
        self.server, self.operators = with_metrics()
        self.addCleanup(self.server.stop)

    def test_families_are_typed_and_prefixed(self):
        r = self.operators.get("/metrics")
        types = {f.name: f.type for f in text_string_to_metric_families(r.text)}
        # The parser names a counter's family without its _total.
        expected = {
            "tarvo_http_requests": "counter", "tarvo_submissions": "counter",
            "tarvo_captchas_created": "counter", "tarvo_captchas_solved": "counter",
            "tarvo_captchas_failed": "counter", "tarvo_deliveries": "counter",
            "tarvo_delivery_duration_seconds": "histogram", "tarvo_open_connections": "gauge",
            "tarvo_redis_errors": "counter", "tarvo_build_info": "gauge",
            "process_cpu_seconds": "counter", "process_resident_memory_bytes": "gauge",
            "process_virtual_memory_bytes": "gauge", "process_open_fds": "gauge", "process_max_fds": "gauge",
            "process_start_time_seconds": "gauge",
        }
        self.assertEqual(types, expected)
        self.assertIn("# TYPE tarvo_http_requests_total counter\n", r.text)
        self.assertIn("# HELP tarvo_http_requests_total ", r.text)
        samples = scrape(self.operators)
        (info,) = [labels for (name, labels) in samples if name == "tarvo_build_info"]
        self.assertEqual([k for k, _ in info], ["version"])
        self.assertEqual(samples[("tarvo_build_info", info)], 1)
        self.assertGreaterEqual(value(samples, "tarvo_open_connections"), 1)  # the scrape's own
        self.assertEqual(value(samples, "tarvo_delivery_duration_seconds_bucket", via="mbox", le="+Inf"), 0)

    def test_counters_move_with_the_traffic(self):
        before = scrape(self.operators)
        visit = Visit(self.server)
        self.assertEqual(visit.submit().header("Location"), "/?status=1")
        wrong = Visit(self.server)
        self.assertEqual(wrong.submit(solution="0000000").status, 302)
        honey = Visit(self.server)
        self.assertEqual(honey.submit(tarvo_website="http://spam.example").header("Location"), "/?status=1")
        self.assertEqual(self.server.client().get("/no-such-page").status, 301)
        after = scrape(self.operators)

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        cases = [
            (("tarvo_http_requests_total",), {"route": "home", "code": "2xx"}, 3),
            (("tarvo_http_requests_total",), {"route": "send", "code": "3xx"}, 3),
            (("tarvo_http_requests_total",), {"route": "other", "code": "3xx"}, 1),
            (("tarvo_submissions_total",), {"outcome": "sent"}, 1),
            (("tarvo_submissions_total",), {"outcome": "bad_captcha"}, 1),
            (("tarvo_submissions_total",), {"outcome": "honeypot"}, 1),
            (("tarvo_captchas_created_total",), {}, 3),
            (("tarvo_captchas_solved_total",), {}, 2),
            (("tarvo_captchas_failed_total",), {}, 1),
            (("tarvo_deliveries_total",), {"result": "ok", "via": "mbox"}, 1),
            (("tarvo_deliveries_total",), {"result": "error", "via": "mbox"}, 0),
            (("tarvo_delivery_duration_seconds_count",), {"via": "mbox"}, 1),
            (("tarvo_delivery_duration_seconds_bucket",), {"via": "mbox", "le": "+Inf"}, 1),
            (("tarvo_redis_errors_total",), {}, 0),
        ]
        for (name,), labels, delta in cases:
            with self.subTest(name=name, labels=labels):
                self.assertEqual(moved(name, **labels), delta)
        self.assertGreater(value(after, "tarvo_delivery_duration_seconds_sum", via="mbox"), 0)
        # No sample names the path a visitor sent.
        self.assertFalse([k for k in after if "no-such-page" in str(k)])

    def test_healthz_answers_ok(self):
        r = self.operators.get("/healthz")
        self.assertEqual((r.status, r.text), (200, "ok\n"))

    def test_the_public_port_serves_neither(self):
        public = self.server.client()
        unknown = public.get("/no-such-page")
        for path in ["/metrics", "/healthz"]:
            with self.subTest(path=path):
                r = public.get(path)
                self.assertEqual((r.status, r.header("Location")), (unknown.status, unknown.header("Location")))
                self.assertNotIn("tarvo_", r.text)

    def test_the_operators_port_serves_nothing_else(self):
        self.assertEqual(self.operators.get("/").status, 404)
        self.assertEqual(self.operators.get("/metrics/x").status, 404)
        r = self.operators.post("/metrics", {"a": "b"})
        self.assertEqual((r.status, r.header("Allow")), (405, "GET, HEAD"))


class Sendgrid(unittest.TestCase):
    def test_deliveries_through_sendgrid_count_by_result(self):
        for status, result, location in [(200, "ok", "/?status=1"), (400, "error", "/?status=0&r=5#contact")]:
            with self.subTest(result=result), FakeSendgrid(status=status) as fake:
                server, operators = with_metrics("-sg", "SG.metrics-test", "-to", "owner@example.org",
                                                 env={"TARVO_SENDGRID_URL": fake.url})
                self.addCleanup(server.stop)
                self.assertEqual(Visit(server).submit().header("Location"), location)
                samples = scrape(operators)
                self.assertEqual(value(samples, "tarvo_deliveries_total", result=result, via="sendgrid"), 1)
                self.assertEqual(value(samples, "tarvo_delivery_duration_seconds_count", via="sendgrid"), 1)
                self.assertEqual(value(samples, "tarvo_delivery_duration_seconds_count", via="mbox"), 0)
                self.assertEqual(value(samples, "tarvo_submissions_total", outcome="delivery_failed"), 1 if status == 400 else 0)


class Settings(unittest.TestCase):
    def test_a_malformed_address_ends_start_up_with_one_line(self):
        for bad in ["9100", "localhost", "host:port", "127.0.0.1:0", "127.0.0.1:70000", "::1:9100"]:
            with self.subTest(value=bad):
                server = Tarvo(env={"TARVO_METRICS": bad})
                self.addCleanup(server.stop)
                server.start(wait=False)
                self.assertEqual(server.exit_status(), 1)
                self.assertIn(f"TARVO_METRICS must be host:port: {bad}\n", server.stderr.text())

    def test_a_taken_address_ends_start_up(self):
        port = free_port()
        first = Tarvo(port=port).start()
        self.addCleanup(first.stop)
        server = Tarvo(env={"TARVO_METRICS": f"127.0.0.1:{port}"})
        self.addCleanup(server.stop)
        server.start(wait=False)
        self.assertEqual(server.exit_status(), 1)
        self.assertRegex(server.stderr.text(), r"TARVO_METRICS: listen tcp 127\.0\.0\.1:%d: bind: " % port)


class WithRedis(unittest.TestCase):
    def test_healthz_follows_redis(self):
        redis = RedisServer().start()
        self.addCleanup(redis.close)
        server, operators = with_metrics(env={"TARVO_REDIS": redis.url})
        self.addCleanup(server.stop)
        wait_health(operators, 200)

        redis.stop()
        server.stderr.wait_for(r"Redis at redis://127\.0\.0\.1:\d+: unavailable: ")
        r = operators.get("/healthz")
        self.assertEqual(r.status, 503)
        self.assertGreaterEqual(value(scrape(operators), "tarvo_redis_errors_total"), 1)

        redis.start()
        self.assertEqual(wait_health(operators, 200).text, "ok\n")
        self.assertIsNone(server.proc.poll(), "the server is still running")


if __name__ == "__main__":
    unittest.main()
