"""Per-client limits on submissions, who the client is, and the honeypot field."""

import os
import threading
import time
import unittest

from harness import WAIT, Tarvo, Visit, read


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

    def test_an_untrusted_peer_is_the_client_whatever_it_forwards(self):
        server = self.serve(TARVO_CAPTCHA_LIMIT="1/1h", TARVO_TRUSTED_PROXIES="10.0.0.1")
        browser = server.client()
        self.assertEqual(self.fail_as(server, browser, "198.51.100.7"), failure(3))
        self.assertEqual(self.fail_as(server, browser, "198.51.100.8"), failure(7))
        server.stderr.wait_for(r"Too many attempts from 127\.0\.0\.1: TARVO_CAPTCHA_LIMIT 1/1h$")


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
                 'TARVO_TRUSTED_PROXIES: not an address or CIDR range: "proxy.example"')]:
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
