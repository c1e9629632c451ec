"""The mailbox file as mail readers see it: Python's mailbox and email packages, default policy,
and GNU mailutils' mail."""

import email
import email.policy
import email.utils
import glob
import mailbox
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Tarvo, Visit, read_bytes
from test_delivery import ARMOR, GnuPG, server_with_key

UTC = {"TZ": "UTC"}
SEPARATOR_DATE = r" \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$"  # as asctime writes it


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
             "message: one\n>From the start\n>>From quoted\n>>>From twice\nnot From here\n"),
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

    def test_text_arrives_as_written(self):
        server = self.start(Tarvo(env=UTC))
        subject = "Q&A: a < b > c \"x\" 'y'"
        text = "write to <me@example.org>\r\nhttps://example.org/?a=1&b=2\r\n<b>bold</b> &amp; <script>x</script>"
        self.send(server, subject=subject, message=text, phone="+1 <555> & 2")
        raw = read_bytes(server.path("tarvo.mbox"))
        body = ("message: write to <me@example.org>\nhttps://example.org/?a=1&b=2\n<b>bold</b> &amp; "
                "<script>x</script>\n\nAdditional:\nphone: +1 <555> & 2\n")
        self.assertIn(("\nSubject: " + subject + "\n").encode(), raw)
        self.assertTrue(raw.endswith(("\n\n" + body + "\n\n\n").encode()), raw)
        [(_, message)] = read_mailbox(server.path("tarvo.mbox"))
        self.assertEqual(message["Subject"], subject)
        self.assertEqual(message.get_content(), body + "\n\n")

    def test_display_name_goes_into_from(self):
        server = self.start(Tarvo(env=UTC))
        cases = [  # (email field, name field or None, the From: header's name, its address)
            ("Visitor \u0412\u0430\u0441\u044f <Vasya@Example.org>", None, "Visitor \u0412\u0430\u0441\u044f",
             "vasya@example.org"),
            ("\"Lee, Ann \\\"Q\\\"\" <ann@example.org>", None, 'Lee, Ann "Q"', "ann@example.org"),
            ("Someone <ann@example.org>", "Ann \"the\" Reader", 'Ann "the" Reader', "ann@example.org"),
            ("ann@example.org", None, "", "ann@example.org"),
        ]
        for address, name, *_ in cases:
            fields = {"email": address}
            if name is not None:
                fields["name"] = name
            self.send(server, **fields)
        entries = read_mailbox(server.path("tarvo.mbox"))
        self.assertEqual(len(entries), len(cases))
        for (separator, message), (address, _, display, bare) in zip(entries, cases):
            with self.subTest(email=address):
                self.assertRegex(separator, "^" + re.escape(bare) + SEPARATOR_DATE)
                self.assertEqual(message["Return-path"], f"<{bare}>")
                self.assertEqual(email.utils.parseaddr(str(message["From"])), (display, bare))
                self.assertEqual(message.defects, [])
        raw = read_bytes(server.path("tarvo.mbox")).decode()
        self.assertIn('\nFrom: "Visitor \u0412\u0430\u0441\u044f" <vasya@example.org>\n', raw)
        self.assertIn('\nFrom: "Lee, Ann \\"Q\\"" <ann@example.org>\n', raw)

    def test_no_header_is_injected(self):
        server = self.start(Tarvo(env=UTC))
        forged = "\r\nBcc: victim@example.net\r\nX-Forged: yes"
        sent = [
            {"subject": "Hi" + forged},
            {"name": "Eve" + forged},
            {"name": "Eve\u2028Bcc: victim@example.net\u0085X-Forged: yes"},
            {"email": '"Eve' + forged + '" <eve@example.org>'},
            {"email": "Eve" + forged + " <eve@example.org>"},
            {"email": "eve@example.org" + forged},
        ]
        codes = [Visit(server).submit(**fields).header("Location") for fields in sent]
        self.assertEqual(codes, ["/?status=1"] * 3 + ["/?status=0&r=4#contact"] * 3)
        entries = read_mailbox(server.path("tarvo.mbox"))
        self.assertEqual(len(entries), 3)
        for (separator, message), fields in zip(entries, sent):
            with self.subTest(fields=fields):
                self.assertEqual(message["Bcc"], None)
                self.assertEqual(message["X-Forged"], None)
                self.assertEqual(len(message.get_all("From")), 1)
                self.assertEqual(len(message.get_all("Subject")), 1)
        raw = read_bytes(server.path("tarvo.mbox"))
        self.assertEqual(raw.count(b"Bcc:"), 3, raw)  # each inside a header value, never at a line's start
        self.assertNotIn(b"\nBcc:", raw)
        self.assertNotIn(b"\r", raw)


def faketime_library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
    if not found:
        raise AssertionError("libfaketime missing: scripts/setup installs faketime")
    return found[0]


class MailutilsReads(unittest.TestCase):
    """GNU mail finds every entry, whatever the separators' days of the month."""

    def test_entries_on_one_and_two_digit_days(self):
        days = [("2027-01-04 16:24:45", "Mon Jan  4"), ("2027-01-14 09:05:03", "Thu Jan 14"),
                ("2027-02-04 08:00:00", "Thu Feb  4")]
        cwd = self.enterContext(tempfile.TemporaryDirectory(prefix="tarvo-mailutils-"))
        for n, (day, _) in enumerate(days):
            env = dict(UTC, LD_PRELOAD=faketime_library(), FAKETIME="@" + day, FAKETIME_DONT_FAKE_MONOTONIC="1",
                       ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
            with Tarvo(env=env, cwd=cwd) as server:
                self.assertEqual(Visit(server).submit(subject=f"entry {n}").header("Location"), "/?status=1")
        path = os.path.join(cwd, "tarvo.mbox")
        separators = [line for line in read_bytes(path).decode().split("\n") if line.startswith("From ")]
        self.assertEqual(len(separators), len(days))
        for line, (_, date) in zip(separators, days):
            self.assertRegex(line, "^From visitor@example\\.org " + date + r" \d\d:\d\d:\d\d 2027$")
        r = subprocess.run(["mail", "-N", "-H", "-f", path], capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, MAILRC=os.devnull, HOME=cwd))
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, r.stderr.decode() + out)
        summary = [line for line in out.splitlines() if line.strip()]
        self.assertEqual(len(summary), len(days), out)
        for n, (line, (_, date)) in enumerate(zip(summary, days)):
            self.assertRegex(line, rf"^.\S*\s+{n + 1} visitor@\S+\s+{date} \d\d:\d\d .*\bentry {n}$")


if __name__ == "__main__":
    unittest.main()
