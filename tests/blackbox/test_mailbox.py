"""The mailbox file as mail readers see it: Python's mailbox and email packages, default policy."""

import email
import email.policy
import mailbox
import re
import shutil
import unittest

from harness import Tarvo, Visit
from test_delivery import ARMOR, GnuPG, server_with_key

UTC = {"TZ": "UTC"}
SEPARATOR_DATE = r" \w{3} \w{3} \d{1,2} \d\d:\d\d:\d\d \d{4}$"


def read_mailbox(path):
    """Every entry, parsed by the email package's current policy."""
    box = mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default),
                       create=False)
    try:
        return [(box.get_message(key).get_from(), message) for key, message in box.iteritems()]
    finally:
        box.close()


class RoundTrip(unittest.TestCase):
    def start(self, server):
        self.addCleanup(server.stop)
        return server.start()

    def send(self, server, **fields):
        self.assertEqual(Visit(server).submit(**fields).header("Location"), "/?status=1")

    def assertPlainText(self, message):
        self.assertEqual(message["MIME-Version"], "1.0")
        self.assertEqual(message.get_content_type(), "text/plain")
        self.assertEqual(message.get_content_charset(), "utf-8")
        self.assertEqual(message["Content-Transfer-Encoding"], "8bit")
        self.assertEqual(message.defects, [])

    def test_entries_read_back_as_sent(self):
        server = self.start(Tarvo(env=UTC))
        # (fields, separator address, From:, Subject:, body as the reader gives it)
        cases = [
            ({"email": "\u00dcn\u00ef@Example.org", "subject": "\u041f\u0440\u0438\u0432\u0435\u0442, \u4f60\u597d",
              "message": "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435\n\u4f60\u597d"},
             "??n??@example.org", "\u00fcn\u00ef@example.org", "\u041f\u0440\u0438\u0432\u0435\u0442, \u4f60\u597d",
             "message: \u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435\n\u4f60\u597d\n"),
            ({"email": "\u7528\u6237@\u4f8b\u5b50.\u4e2d\u56fd", "subject": "mboxrd",
              "message": "one\nFrom the start\n>From quoted\n>>From twice\nnot From here"},
             "??????@??????.??????", "\u7528\u6237@\u4f8b\u5b50.\u4e2d\u56fd", "mboxrd",
             "message: one\n>From the start\n&gt;From quoted\n&gt;&gt;From twice\nnot From here\n"),
            ({"email": "visitor@example.org", "subject": "A\x0bB\x01C",
              "message": "bell\x07, escape\x1b, next line\u0085 and NUL\x00 gone"},
             "visitor@example.org", "visitor@example.org", "A B C",
             "message: bell\x07, escape\x1b, next line\u0085 and NUL gone\n"),
        ]
        for fields, *_ in cases:
            self.send(server, **fields)

        entries = read_mailbox(server.path("tarvo.mbox"))
        self.assertEqual(len(entries), len(cases))
        for (separator, message), (fields, address, sender, subject, body) in zip(entries, cases):
            with self.subTest(email=fields["email"]):
                self.assertRegex(separator, "^" + re.escape(address) + SEPARATOR_DATE)
                self.assertEqual(message["From"], sender)
                self.assertEqual(message["Return-path"], f"<{sender}>")
                self.assertEqual(message["Subject"], subject)
                self.assertPlainText(message)
                # The entry's own closing line feeds end its body.
                self.assertEqual(message.get_content(), body + "\n\n")
        # The mailbox package's own message class reads every separator line too.
        box = mailbox.mbox(server.path("tarvo.mbox"), create=False)
        self.addCleanup(box.close)
        self.assertEqual([m.get_from().split(" ")[0] for m in box], [address for _, address, *_ in cases])

    def test_encrypted_body_reads_back_and_decrypts(self):
        gnupg = GnuPG()
        self.addCleanup(gnupg.close)
        server = server_with_key(gnupg, "owner@example.org", env=UTC)
        self.addCleanup(shutil.rmtree, server.cwd, True)
        self.start(server)
        text = "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435\nFrom \u4f60\u597d"
        self.send(server, email="\u00dcn\u00ef@Example.org", subject="\u4f60\u597d", message=text)

        [(separator, message)] = read_mailbox(server.path("tarvo.mbox"))
        self.assertRegex(separator, r"^\?\?n\?\?@example\.org" + SEPARATOR_DATE)
        self.assertEqual(message["From"], "\u00fcn\u00ef@example.org")
        self.assertEqual(message["Subject"], "\u4f60\u597d")
        self.assertPlainText(message)
        content = message.get_content()
        self.assertTrue(ARMOR.fullmatch(content.rstrip("\n")), content)
        self.assertEqual(gnupg.decrypt(content), "message: " + text + "\n")


if __name__ == "__main__":
    unittest.main()
