"""The road from the page to a stored message, and every way off it."""

import concurrent.futures
import os
import re
import socket
import unittest

from harness import UNLIMITED, WAIT, SharedServer, Tarvo, Visit, compared_key, input_value, key_after, read

UTC = {"TZ": "UTC"}
ENTRY = re.compile(
    r"From visitor@example\.org (?P<a>\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\n"
    r"Return-path: <visitor@example\.org>\n"
    r"Envelope-to: tarvo@localhost\n"
    r"Delivery-date: (?P<b>\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d \+0000)\n"
    r"To: tarvo@localhost\n"
    r"Subject: Hello\n"
    r"From: visitor@example\.org\n"
    r"Date: (?P=b)\n"
    r"MIME-Version: 1\.0\n"
    r"Content-Type: text/plain; charset=utf-8\n"
    r"Content-Transfer-Encoding: 8bit\n"
    r"\n"
    r"message: Hi there\n"
    r"\n\n\n")


def failure(code):
    return f"/?status=0&r={code}#contact"


class Road(unittest.TestCase):
    def setUp(self):
        self.server = Tarvo(env=UTC).start()
        self.addCleanup(self.server.stop)

    def mailbox(self):
        with open(self.server.path("tarvo.mbox")) as f:
            return f.read()

    def test_whole_road(self):
        visit = Visit(self.server)
        png = visit.browser.get(f"/captcha/{visit.captcha_id}.png")
        self.assertEqual(png.status, 200)
        r = visit.submit()
        self.assertEqual((r.status, r.header("Location")), (302, "/?status=1"))
        self.assertIn("Thanks! Your message was sent.", visit.browser.get("/?status=1").text)
        self.assertRegex(self.mailbox(), "^" + ENTRY.pattern + "$")
        self.server.stderr.wait_for(r"SUCCESS-contact: tarvo-tests/1 at 127\.0\.0\.1:\d+\n")

    def test_each_failure_code(self):
        visit = Visit(self.server)
        cases = [
            (lambda: visit.browser.get(visit.action), 1),
            (lambda: visit.browser.post("/" + "X" * 40 + "/send", {"tarvo": visit.token}), 2),
            (lambda: visit.submit(solution="0000000"), 3),
        ]
        for call, code in cases:
            with self.subTest(code=code):
                r = call()
                self.assertEqual((r.status, r.header("Location")), (302, failure(code)))
        fresh = Visit(self.server, visit.browser)
        r = fresh.submit(email="nobody-at-all")
        self.assertEqual(r.header("Location"), failure(4))
        self.assertEqual(self.mailbox(), "")
        self.server.stderr.wait_for(r"Key Mismatch\.  tarvo-tests/1 127\.0\.0\.1:\d+ /X{40}/send\n\n")
        self.server.stderr.wait_for(r"User Error: CAPTCHA tarvo-tests/1 at 127\.0\.0\.1:\d+\n")

    def test_injected_address_fails_the_check(self):
        # Unicode's line and paragraph separators, other white space and controls fail it as
        # ASCII's do.
        for email in ("a@b.org\nSubject: forged", "a\u2028b@example.org", "a@b.org\u2029x",
                      "a\u3000b@example.org", "a@b\u1680.org", "a\u0085b@example.org", "a\x0bb@example.org"):
            with self.subTest(email=email):
                r = Visit(self.server).submit(email=email)
                self.assertEqual(r.header("Location"), failure(4))
                self.assertEqual(self.mailbox(), "")
        self.assertNotIn("Blank email address.", self.server.stderr.text())

    def test_wrong_answer_consumes_and_empty_answer_does_not(self):
        visit = Visit(self.server)
        digits = visit.solution()
        self.assertEqual(visit.submit(solution="").header("Location"), failure(3))
        self.assertEqual(visit.submit(solution="12a").header("Location"), failure(3))
        self.assertEqual(visit.submit(solution=digits).header("Location"), "/?status=1")
        second = Visit(self.server, visit.browser)
        right = second.solution()
        wrong = "9" if right[0] != "9" else "8"
        self.assertEqual(second.submit(solution=wrong + right[1:]).header("Location"), failure(3))
        self.assertEqual(second.submit(solution=right).header("Location"), failure(3))

    def test_fields_in_the_action_query_are_read(self):
        visit = Visit(self.server)
        query = f"?captchaId={visit.captcha_id}&captchaSolution={visit.solution()}"
        r = visit.browser.post(visit.action + query, {"email": "visitor@example.org", "subject": "Hello",
                                                      "message": "Hi there", "tarvo": visit.token})
        self.assertEqual(r.header("Location"), "/?status=1")

    def test_current_key_followed_by_send_letters_passes(self):
        visit = Visit(self.server)
        key = visit.action.split("/")[1]
        r = visit.browser.post("/" + key + "sendd/send", {"tarvo": visit.token, "captchaId": visit.captcha_id,
                                                          "captchaSolution": visit.solution(),
                                                          "email": "visitor@example.org", "message": "Hi there"})
        self.assertEqual(r.header("Location"), "/?status=1")

    def test_concurrent_submissions_each_make_one_whole_entry(self):
        self.server = Tarvo(env=dict(UTC, **UNLIMITED)).start()  # a hundred from one address
        self.addCleanup(self.server.stop)
        visits = [Visit(self.server) for _ in range(100)]
        for v in visits:
            v.digits = v.solution()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda v: v.submit(solution=v.digits).header("Location"), visits))
        self.assertEqual(results, ["/?status=1"] * 100)
        entries = re.findall(ENTRY.pattern, self.mailbox())
        self.assertEqual(len(entries), 100)
        self.assertEqual(len(ENTRY.sub("", self.mailbox())), 0)


class KeyGrace(unittest.TestCase):
    """A page stays good until the key after its own is replaced."""

    def test_one_rotation_old_is_accepted_two_rotations_old_gives_code_2(self):
        with Tarvo(env={"TARVO_REFRESH": "2s"}) as server:
            # Judged by the key the server held when it compared: a machine too slow to post
            # within one rotation only makes the test try again.
            for _ in range(5):
                visit = Visit(server)
                next_key = key_after(server, visit.key)
                r = visit.submit()
                if compared_key(server, visit.key) == next_key:
                    self.assertEqual(r.header("Location"), "/?status=1")
                    break
                self.assertEqual(r.header("Location"), failure(2))
            else:
                self.fail("no submission came within one rotation")
            key_after(server, next_key)
            self.assertEqual(visit.submit(solution="1").header("Location"), failure(2))
            server.stderr.wait_for(r"Key Mismatch\.  tarvo-tests/1 127\.0\.0\.1:\d+ /%s/send\n" % visit.key)


class FullDevice(unittest.TestCase):
    def test_write_failure_is_code_6(self):
        with Tarvo("-mbox", "/dev/full") as server:
            r = Visit(server).submit()
            self.assertEqual(r.header("Location"), failure(6))
            server.stderr.wait_for(r"/dev/full: no space left on device")
            self.assertNotIn("SUCCESS-contact", server.stderr.text())


class HomePage(SharedServer):
    def test_status_messages(self):
        b = self.server.client()
        prefix = "Your message was not sent: "
        cases = [("/?status=1", "Thanks! Your message was sent."), ("/?status=0&r=4", prefix + "Bad email address."),
                 ("/?status=0&r=9", prefix + "Error."), ("/?status=1&r=3", "Thanks! Your message was sent."),
                 ("/?status=1&status=0&r=2", "Thanks! Your message was sent."),
                 ("/?status=0&r=3", prefix + "Bad capcha.")]
        for path, message in cases:
            with self.subTest(path=path):
                self.assertIn(message, b.get(path).text)
        for path in ("/?status=0", "/?status=0&r=", "/?r=3", "/?status=01&r=1"):
            with self.subTest(path=path):
                page = b.get(path).text
                self.assertNotIn("Your message was not sent", page)
                self.assertNotIn("Thanks!", page)

    def test_page_carries_key_captcha_and_csrf_field(self):
        r = self.server.client().get("/")
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        page = r.text
        captcha_id = input_value(page, "captchaId")
        self.assertRegex(captcha_id, r"^[A-Za-z0-9]{20}$")
        self.assertEqual(page.count(captcha_id), 4)
        self.assertRegex(page, r'action="/[_A-Z0-9]{40}/send"')
        self.assertEqual(len(input_value(page, "tarvo")), 88)
        self.assertNotIn("<!--", page)

    def test_malformed_query_gives_an_empty_page_and_a_line_on_stdout(self):
        r = self.server.client().get("/?status=%zz")
        self.assertEqual((r.status, r.body), (200, b""))
        self.server.stdout.wait_for(r'^invalid URL escape "%zz"\n')

    def test_visits_are_counted_and_logged(self):
        b = self.server.client()
        b.user_agent = "counting-agent"
        page = b.get("/?x=1").text
        n = int(re.search(r"counter: (\d+)", page).group(1))
        self.server.stderr.wait_for(r"Visitor #%d: counting-agent 127\.0\.0\.1:\d+ 127\.0\.0\.1:\d+ /\?x=1\n" % n)

    def test_a_visitors_fields_cannot_break_a_log_line(self):
        # What HTTP lets through a field: tabs and any byte over 0x7f, valid UTF-8 or not.
        agent = "line\tx\u2028break\\n\u0085".encode() + b"\xff"
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT) as s:
            s.sendall(b"GET /?fields=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + b"\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
        self.server.stderr.wait_for(
            r"Visitor #\d+: line\\tx\\u2028break\\\\n\\u0085\\xff 127\.0\.0\.1:\d+ 127\.0\.0\.1 /\?fields=1\n")


class EditedTemplate(unittest.TestCase):
    def test_an_edit_shows_at_the_next_visit(self):
        with Tarvo() as server:
            index = server.path("templates", "index.html")
            # Of the same size, written within the same second: only the bytes tell them apart.
            for text in ("<p>one {{.Hits}}</p>", "<p>two {{.Hits}}</p>", "<p>one {{.Hits}}</p>"):
                with open(index, "w") as f:
                    f.write(text)
                page = server.client().get("/").text
                self.assertRegex(page, r"^<p>%s \d+</p>$" % text[3:6])


class MissingTemplate(unittest.TestCase):
    def test_apology_until_the_file_returns(self):
        with Tarvo() as server:
            index = server.path("templates", "index.html")
            saved = read(index)
            os.remove(index)
            r = server.client().get("/")
            self.assertEqual(r.text, "We are experiencing some technical difficulties. Please come back soon!")
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            server.stderr.wait_for(r"Almost fatal\n")
            with open(index, "w") as f:
                f.write(saved)
            self.assertIn("captchaId", server.client().get("/").text)

    def test_every_visit_of_a_broken_file_is_logged(self):
        with Tarvo() as server:
            with open(server.path("templates", "index.html"), "w") as f:
                f.write("<p>{{if .Hits}}</p>")
            for _ in range(3):
                r = server.client().get("/")
                self.assertEqual(r.text, "We are experiencing some technical difficulties. Please come back soon!")
            server.stderr.wait_for(r"(?:Almost fatal\n.*index\.html:1: unexpected EOF\n[\s\S]*?){3}")

    def test_a_page_that_fails_while_rendering_is_logged_and_never_sent_in_part(self):
        with Tarvo() as server:
            with open(server.path("templates", "index.html"), "w") as f:
                f.write("<p>written {{.Hits.Nope}} never</p>")
            r = server.client().get("/")
            self.assertEqual((r.status, r.text), (200, "We are experiencing some technical difficulties. Please come back soon!"))
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            server.stderr.wait_for(r"Almost fatal\n.*executing \"Index\" at <\.Hits\.Nope>: .*\n")

    def test_file_without_index_gives_empty_pages(self):
        with Tarvo() as server:
            with open(server.path("templates", "index.html"), "w") as f:
                f.write('{{define "Other"}}x{{end}}')
            r = server.client().get("/")
            self.assertEqual((r.status, r.body), (200, b""))


if __name__ == "__main__":
    unittest.main()
