"""Forms and queries with a great many distinct names: each is answered, and the server goes on
serving others."""

import unittest
import urllib.parse

from harness import Browser, SharedServerTest, Visit, read

FIELDS = 100_000


def many_fields(count, prefix="field"):
    return {f"{prefix}{i:06d}": "v" for i in range(count)}


class LargeForms(SharedServerTest):
    def check_alive(self):
        self.assertIsNone(self.server.proc.poll(), "server exited")
        page = Browser(self.server.port).get("/")
        self.assertEqual(page.status, 200)
        self.assertIn("captchaId", page.text)

    def test_posts_with_many_distinct_fields_are_answered(self):
        visit = Visit(self.server)
        fields = many_fields(FIELDS)
        cases = [
            # The CSRF layer reads the form before refusing a visitor without a token.
            ("no token", lambda: Browser(self.server.port).post("/", fields), 403, None),
            ("whole submission", lambda: visit.submit(**fields), 302, "/?status=1"),
        ]
        for name, call, status, location in cases:
            with self.subTest(case=name):
                r = call()
                self.assertEqual((r.status, r.header("Location")), (status, location))
                self.check_alive()
        mailbox = read(self.server.path("tarvo.mbox"))
        self.assertIn("field000000: v", mailbox)
        self.assertIn(f"field{FIELDS - 1:06d}: v", mailbox)
        # Fields are stored in the order they were sent.
        self.assertLess(mailbox.index("field000001: v"), mailbox.index("field099999: v"))

    def test_get_with_a_long_query_of_distinct_names_is_answered(self):
        query = urllib.parse.urlencode(many_fields(85_000, prefix="k"))
        self.assertGreater(len(query), 800_000)
        r = Browser(self.server.port).get("/?" + query + "&status=1")
        self.assertEqual(r.status, 200)
        self.assertIn("Thanks! Your message was sent.", r.text)
        self.check_alive()


if __name__ == "__main__":
    unittest.main()
