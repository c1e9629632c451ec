"""Per-client limits on submissions, who the client is, and the honeypot field."""

import http.client
import os
import re
import threading
import time
import unittest

from harness import WAIT, Browser, Tarvo, Visit, read


def failure(code):
    return f"/?status=0&r={code}#contact"


class Server(unittest.TestCase):
    """One server per test, with the given variables."""

    def serve(self, **env):
        server = Tarvo(env=env).start()
        self.addCleanup(server.stop)
        return server

    def mailbox(self, server):
        path = server.path("tarvo.mbox")
        return read(path) if os.path.exists(path) else ""

    @staticmethod
    def wrong(visit):
        return "0" * (len(visit.solution()) + 1)


class SubmitLimit(Server):
    def test_over_the_limit_is_code_7_unstored_logged_and_spends_the_captcha(self):
        server = self.serve(TARVO_SUBMIT_LIMIT="3/1h", TARVO_CAPTCHA_LIMIT="off",
                            TARVO_TRUSTED_PROXIES="127.0.0.1")
        visit = Visit(server)
        self.assertEqual(visit.submit(solution=self.wrong(visit)).header("Location"), failure(3))
        for subject in ("one", "two"):
            visit = Visit(server, visit.browser)
            self.assertEqual(visit.submit(subject=subject).header("Location"), "/?status=1")
        refused = Visit(server, visit.browser)
        digits = refused.solution()
        r = refused.submit(subject="three")
        self.assertEqual((r.status, r.header("Location")), (302, failure(7)))
        server.stderr.wait_for(r"Too many attempts from 127\.0\.0\.1: TARVO_SUBMIT_LIMIT 3/1h$")
        self.assertIn("Your message was not sent: Too many attempts. Please wait a few minutes.",
                      visit.browser.get("/?status=0&r=7").text)
        self.assertNotIn("Subject: three", self.mailbox(server))
        # Another client, through the trusted proxy, finds that CAPTCHA spent.
        r = refused.browser.post(refused.action, {
            "tarvo": refused.token, "captchaId": refused.captcha_id, "captchaSolution": digits,
            "email": "visitor@example.org", "message": "again"}, headers={"X-Forwarded-For": "198.51.100.7"})
        self.assertEqual(r.header("Location"), failure(3))

    def test_submissions_stopped_before_the_captcha_check_do_not_count(self):
        server = self.serve(TARVO_SUBMIT_LIMIT="1/1h", TARVO_CAPTCHA_LIMIT="off")
        visit = Visit(server)
        self.assertEqual(visit.browser.post("/" + "X" * 40 + "/send", {"tarvo": visit.token}).header("Location"),
                         failure(2))
        self.assertEqual(visit.submit().header("Location"), "/?status=1")
        self.assertEqual(Visit(server, visit.browser).submit().header("Location"), failure(7))


class CaptchaLimit(Server):
    def test_failed_solutions_count_and_right_ones_do_not(self):
        server = self.serve(TARVO_CAPTCHA_LIMIT="2/1h")
        browser = server.client()
        for _ in range(3):
            self.assertEqual(Visit(server, browser).submit().header("Location"), "/?status=1")
        for _ in range(2):
            visit = Visit(server, browser)
            self.assertEqual(visit.submit(solution=self.wrong(visit)).header("Location"), failure(3))
        r = Visit(server, browser).submit(subject="right but too late")
        self.assertEqual(r.header("Location"), failure(7))
        server.stderr.wait_for(r"Too many attempts from 127\.0\.0\.1: TARVO_CAPTCHA_LIMIT 2/1h$")
        self.assertNotIn("right but too late", self.mailbox(server))

    def test_the_window_frees_again(self):
        server = self.serve(TARVO_CAPTCHA_LIMIT="1/2s")
        browser = server.client()
        visit = Visit(server, browser)
        self.assertEqual(visit.submit(solution=self.wrong(visit)).header("Location"), failure(3))
        self.assertEqual(Visit(server, browser).submit().header("Location"), failure(7))
        deadline = time.monotonic() + WAIT
        outcomes = set()
        while time.monotonic() < deadline:
            location = Visit(server, browser).submit().header("Location")
            outcomes.add(location)
            if location == "/?status=1":
                break
            threading.Event().wait(0.1)  # polling until the window frees
        self.assertEqual(location, "/?status=1")
        self.assertLessEqual(outcomes, {failure(7), "/?status=1"})


class ForwardedFor(Server):
    def fail_as(self, server, browser, forwarded):
        visit = Visit(server, browser)
        return browser.post(visit.action, {
            "tarvo": visit.token, "captchaId": visit.captcha_id, "captchaSolution": self.wrong(visit),
            "email": "visitor@example.org", "message": "x"}, headers={"X-Forwarded-For": forwarded}).header("Location")

    def test_a_trusted_proxy_names_the_client(self):
        server = self.serve(TARVO_CAPTCHA_LIMIT="1/1h", TARVO_TRUSTED_PROXIES="10.0.0.0/8, 127.0.0.1")
        browser = server.client()
        self.assertEqual(self.fail_as(server, browser, "203.0.113.5, 198.51.100.7, 10.1.1.1"), failure(3))
        # The forged leftmost entry differs; the hop the proxy saw is the same client.
        self.assertEqual(self.fail_as(server, browser, "192.0.2.99, 198.51.100.7"), failure(7))
        server.stderr.wait_for(r"Too many attempts from 198\.51\.100\.7: TARVO_CAPTCHA_LIMIT 1/1h$")
        self.assertEqual(self.fail_as(server, browser, "198.51.100.8"), failure(3))
        self.assertEqual(self.fail_as(server, browser, "2001:db8:1:2::1"), failure(3))
        self.assertEqual(self.fail_as(server, browser, "2001:db8:1:2::ffff"), failure(7))
        server.stderr.wait_for(r"Too many attempts from 2001:db8:1:2::/64: TARVO_CAPTCHA_LIMIT 1/1h$")

    def test_visitor_lines_name_the_client_behind_a_trusted_proxy(self):
        server = self.serve(TARVO_TRUSTED_PROXIES="127.0.0.1")
        browser = server.client()
        page = browser.get("/", headers={"X-Forwarded-For": "198.51.100.7"})
        self.assertEqual(page.status, 200)
        server.stderr.wait_for(r"Visitor #1: tarvo-tests/1 198\.51\.100\.7 127\.0\.0\.1:\d+ /$")
        self.assertEqual(self.fail_as(server, browser, "198.51.100.8"), failure(3))
        server.stderr.wait_for(r"User Error: CAPTCHA tarvo-tests/1 at 198\.51\.100\.8$")
        visit = Visit(server, browser)
        r = browser.post(visit.action, {
            "tarvo": visit.token, "captchaId": visit.captcha_id, "captchaSolution": visit.solution(),
            "email": "visitor@example.org", "message": "x"}, headers={"X-Forwarded-For": "2001:db8::5"})
        self.assertEqual(r.header("Location"), "/?status=1")
        server.stderr.wait_for(r"SUCCESS-contact: tarvo-tests/1 at 2001:db8::5$")
        # Without a forwarded address the proxy is the client, named with its port as ever.
        Visit(server, browser)
        server.stderr.wait_for(r"Visitor #\d+: tarvo-tests/1 127\.0\.0\.1:\d+ ")

    def test_an_untrusted_peer_is_the_client_whatever_it_forwards(self):
        server = self.serve(TARVO_CAPTCHA_LIMIT="1/1h", TARVO_TRUSTED_PROXIES="10.0.0.1")
        browser = server.client()
        self.assertEqual(self.fail_as(server, browser, "198.51.100.7"), failure(3))
        self.assertEqual(self.fail_as(server, browser, "198.51.100.8"), failure(7))
        server.stderr.wait_for(r"Too many attempts from 127\.0\.0\.1: TARVO_CAPTCHA_LIMIT 1/1h$")


class PageLimit(Server):
    def get(self, server, path, forwarded=None):
        return server.client().get(path, headers={"X-Forwarded-For": forwarded} if forwarded else None)

    def test_pages_and_captcha_media_share_one_count_then_429_with_one_log_line(self):
        server = self.serve(TARVO_PAGE_LIMIT="4/1h", TARVO_TRUSTED_PROXIES="127.0.0.1")
        visit = Visit(server)
        for path in (f"/captcha/{visit.captcha_id}.png", f"/captcha/{visit.captcha_id}.wav", "/"):
            self.assertEqual(visit.browser.get(path).status, 200, path)
        for path in ("/", f"/captcha/{visit.captcha_id}.png", f"/captcha/download/{visit.captcha_id}.wav",
                     "/?reload=1") * 10:
            r = visit.browser.get(path)
            self.assertEqual((r.status, r.text), (429, "Too many requests\n"), path)
            self.assertEqual(r.header("Retry-After"), str(15 * 60))
        server.stderr.wait_for(r"Too many requests from 127\.0\.0\.1: TARVO_PAGE_LIMIT 4/1h$")
        # The other forty refusals of this minute wait for the minute's summary.
        self.assertEqual(len(re.findall("Too many requests from", server.stderr.text())), 1)
        # Submissions have counts of their own; other clients are served.
        self.assertEqual(visit.submit().header("Location"), "/?status=1")
        self.assertEqual(self.get(server, "/", "198.51.100.7").status, 200)

    def test_nat64_counts_as_its_ipv4_address_and_a_slash48_holds_eight_times_the_limit(self):
        server = self.serve(TARVO_PAGE_LIMIT="1/1h", TARVO_TRUSTED_PROXIES="127.0.0.1")
        self.assertEqual(self.get(server, "/", "64:ff9b::198.51.100.7").status, 200)
        self.assertEqual(self.get(server, "/", "198.51.100.7").status, 429)
        server.stderr.wait_for(r"Too many requests from 198\.51\.100\.7: TARVO_PAGE_LIMIT 1/1h$")
        for net in range(1, 9):
            self.assertEqual(self.get(server, "/", f"2001:db8:7:{net}::1").status, 200, net)
        self.assertEqual(self.get(server, "/", "2001:db8:7:1::2").status, 429)
        server.stderr.wait_for(r"Too many requests from 2001:db8:7:1::/64: TARVO_PAGE_LIMIT 1/1h$")
        self.assertEqual(self.get(server, "/", "2001:db8:7:9::1").status, 429)
        server.stderr.wait_for(r"Too many requests from 2001:db8:7::/48: TARVO_PAGE_LIMIT 8/1h$")
        self.assertEqual(self.get(server, "/", "2001:db8:8::1").status, 200)

    def test_off_lets_one_client_view_without_end(self):
        server = self.serve(TARVO_PAGE_LIMIT="off")
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        for _ in range(1500):  # more than the default 600 a minute
            conn.request("GET", "/")
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        conn.close()
        self.assertNotIn("Too many requests", server.stderr.text())


class CaptchaMax(Server):
    def test_past_the_cap_the_oldest_captchas_go_first(self):
        server = self.serve(TARVO_CAPTCHA_MAX="256", TARVO_PAGE_LIMIT="off")
        first = Visit(server)
        first_digits = first.solution()
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        for _ in range(3000):  # about twelve for each of the store's tables
            conn.request("GET", "/")
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        conn.close()
        last = Visit(server)
        self.assertEqual(first.submit(solution=first_digits).header("Location"), failure(3))
        self.assertEqual(last.submit().header("Location"), "/?status=1")
        self.assertEqual(Visit(server).browser.get("/").status, 200)


class Honeypot(Server):
    def test_a_filled_honeypot_is_answered_as_success_and_not_delivered(self):
        server = self.serve()
        visit = Visit(server)
        r = visit.submit(tarvo_website="http://spam.example", subject="bot")
        self.assertEqual((r.status, r.header("Location")), (302, "/?status=1"))
        server.stderr.wait_for(r"Honeypot filled, not delivered: tarvo-tests/1 at 127\.0\.0\.1$")
        # Short of the honeypot, it is answered as any other submission: no signal to its sender.
        visit = Visit(server, visit.browser)
        self.assertEqual(visit.submit(solution=self.wrong(visit), tarvo_website="x").header("Location"), failure(3))
        visit = Visit(server, visit.browser)
        self.assertEqual(visit.submit(tarvo_website="x", email="nobody").header("Location"), failure(4))
        self.assertNotIn("SUCCESS-contact", server.stderr.text())
        self.assertEqual(self.mailbox(server), "")

    def test_an_empty_honeypot_is_delivered_without_the_field(self):
        server = self.serve()
        self.assertEqual(Visit(server).submit(tarvo_website="", extra="kept").header("Location"), "/?status=1")
        mbox = self.mailbox(server)
        self.assertIn("extra: kept", mbox)
        self.assertNotIn("tarvo_website", mbox)


class BadValues(unittest.TestCase):
    def test_a_bad_value_ends_start_up_naming_the_variable(self):
        for name, value, message in [
                ("TARVO_SUBMIT_LIMIT", "30", "TARVO_SUBMIT_LIMIT must be COUNT/DURATION (as 30/10m) or off: 30"),
                ("TARVO_CAPTCHA_LIMIT", "20/soon",
                 "TARVO_CAPTCHA_LIMIT must be COUNT/DURATION (as 30/10m) or off: 20/soon"),
                ("TARVO_TRUSTED_PROXIES", "10.0.0.1, proxy.example",
                 'TARVO_TRUSTED_PROXIES: not an address or CIDR range: "proxy.example"'),
                ("TARVO_PAGE_LIMIT", "600", "TARVO_PAGE_LIMIT must be COUNT/DURATION (as 30/10m) or off: 600"),
                ("TARVO_CAPTCHA_MAX", "0", "TARVO_CAPTCHA_MAX must be a whole number from 1: 0"),
                ("TARVO_CAPTCHA_MAX", "1e6", "TARVO_CAPTCHA_MAX must be a whole number from 1: 1e6"),
                ("TARVO_CAPTCHA_MAX", "-5", "TARVO_CAPTCHA_MAX must be a whole number from 1: -5")]:
            with self.subTest(name=name):
                t = Tarvo(env={name: value})
                t.start(wait=False)
                try:
                    self.assertEqual(t.exit_status(), 1)
                    self.assertIn(message + "\n", t.stderr.text())
                    self.assertNotIn("Got listener", t.stderr.text())
                finally:
                    t.stop()


if __name__ == "__main__":
    unittest.main()
