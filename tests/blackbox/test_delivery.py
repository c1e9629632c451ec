"""Delivery end to end: bodies encrypted to a GnuPG key, and messages sent through a fake SendGrid."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from fake_sendgrid import FakeSendgrid
from harness import Tarvo, Visit, free_port, read

KEY = "SG.test-key-123"
OWNER = "Owner <owner@example.org>"
ARMOR = re.compile(r"-----BEGIN PGP MESSAGE-----\n.*?-----END PGP MESSAGE-----", re.S)


def failure(code):
    return f"/?status=0&r={code}#contact"


class GnuPG:
    """A throw-away GnuPG home with one encryption key and one signing-only key."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tarvo-gpg-")
        os.chmod(self.home, 0o700)
        self.gpg("--quick-gen-key", "Owner <owner@example.org>", "default", "default", "never")
        self.gpg("--quick-gen-key", "Signer <signer@example.org>", "ed25519", "sign", "never")

    def gpg(self, *args, input=None):
        r = subprocess.run(["gpg", "--homedir", self.home, "--batch", "--pinentry-mode", "loopback",
                            "--passphrase", "", *args], input=input, capture_output=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"gpg {args} failed: {r.stderr.decode(errors='replace')}")
        return r.stdout

    def export(self, uid, path):
        with open(path, "wb") as f:
            f.write(self.gpg("--armor", "--export", uid))
        return path

    def decrypt(self, armored):
        return self.gpg("--decrypt", input=armored.encode()).decode()

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"], capture_output=True, timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)


def server_with_key(gnupg, uid, *args, env=None):
    cwd = tempfile.mkdtemp(prefix="tarvo-test-")
    gnupg.export(uid, os.path.join(cwd, "owner.asc"))
    return Tarvo("-gpg", "owner.asc", *args, cwd=cwd, env=env)


class OpenPGP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gnupg = GnuPG()

    @classmethod
    def tearDownClass(cls):
        cls.gnupg.close()

    def start(self, uid, *args, env=None):
        server = server_with_key(self.gnupg, uid, *args, env=env)
        self.addCleanup(shutil.rmtree, server.cwd, True)
        self.addCleanup(server.stop)
        return server.start()

    def test_stored_body_decrypts_to_the_submitted_text(self):
        server = self.start("owner@example.org")
        # (message, further fields, the text before encryption)
        cases = [("Hi there", {}, "message: Hi there\n"),
                 ("two\r\nlines & <b>bold</b> \u00e9t\u00e9", {}, "message: two\nlines & <b>bold</b> \u00e9t\u00e9\n"),
                 ("line & <tag> 3", {"phone": "<1> &amp; 2"},
                  "message: line & <tag> 3\n\nAdditional:\nphone: <1> &amp; 2\n")]
        for text, more, _ in cases:
            self.assertEqual(Visit(server).submit(message=text, **more).header("Location"), "/?status=1")
        mailbox = read(server.path("tarvo.mbox"))
        blocks = ARMOR.findall(mailbox)
        self.assertEqual(len(blocks), len(cases), mailbox)
        for block, (_, _, plain) in zip(blocks, cases):
            self.assertEqual(self.gnupg.decrypt(block), plain)
        self.assertNotIn("Hi there", mailbox)
        self.assertNotIn("gpg error.", server.stderr.text())
        self.assertNotIn("Warning: messages will be stored unencrypted", server.stderr.text())

    def test_encrypted_body_reaches_sendgrid_as_armor(self):
        with FakeSendgrid() as fake:
            server = self.start("owner@example.org", "-sg", KEY, "-to", OWNER,
                                env={"TARVO_SENDGRID_URL": fake.url})
            self.assertEqual(Visit(server).submit().header("Location"), "/?status=1")
            text = dict(fake.wait_for(1)[0].form())["text"]
            self.assertTrue(ARMOR.fullmatch(text), text)
            self.assertEqual(self.gnupg.decrypt(text), "message: Hi there\n")


class Sendgrid(unittest.TestCase):
    def start(self, base_url, key_args=("-sg", KEY), env=None):
        server = Tarvo(*key_args, "-to", OWNER, env={"TARVO_SENDGRID_URL": base_url, **(env or {})})
        self.addCleanup(server.stop)
        return server.start()

    def logs(self, server):
        return server.stderr.text() + server.stdout.text()

    def test_accepted_message(self):
        with FakeSendgrid() as fake:
            server = self.start(fake.url)
            self.assertEqual(Visit(server).submit().header("Location"), "/?status=1")
            [request] = fake.wait_for(1)
            self.assertEqual((request.method, request.path), ("POST", "/api/mail.send.json"))
            self.assertEqual(request.headers.get("Authorization"), "Bearer " + KEY)
            self.assertEqual(request.headers.get("Content-Type"), "application/x-www-form-urlencoded")
            self.assertEqual(request.body.decode(),
                             "from=visitor%40example.org&headers=null&html=&replyto=&subject=Hello"
                             "&text=message%3A+Hi+there%0A&to%5B%5D=owner%40example.org&toname%5B%5D=Owner"
                             "&x-smtpapi=%7B%7D")
            server.stderr.wait_for(r"Sendgrid: Email sent to Owner <owner@example\.org>\n")
            server.stderr.wait_for(r"SUCCESS-contact: ")
            self.assertNotIn(KEY, self.logs(server))
            self.assertEqual([n for n in os.listdir(server.cwd) if "mbox" in n], [])

    def test_text_and_display_name_as_written(self):
        with FakeSendgrid() as fake:
            server = self.start(fake.url)
            sent = [
                ({"email": "Visitor \u0412\u0430\u0441\u044f <vasya@example.org>",
                  "subject": "Q&A: a < b > c \"x\" 'y'", "message": "write to <me@example.org>\r\n?a=1&b=2",
                  "phone": "<555>"},
                 {"from": "vasya@example.org", "fromname": "Visitor \u0412\u0430\u0441\u044f",
                  "subject": "Q&A: a < b > c \"x\" 'y'",
                  "text": "message: write to <me@example.org>\n?a=1&b=2\n\nAdditional:\nphone: <555>\n"}),
                ({"email": "Someone <ann@example.org>", "name": "Ann\r\nBcc: victim@example.net",
                  "subject": "Hi\r\nBcc: victim@example.net"},
                 {"from": "ann@example.org", "fromname": "Ann Bcc: victim@example.net",
                  "subject": "Hi Bcc: victim@example.net", "text": "message: Hi there\n"}),
                ({"email": "ann@example.org"}, {"from": "ann@example.org", "subject": "Hello"}),
            ]
            for fields, _ in sent:
                self.assertEqual(Visit(server).submit(**fields).header("Location"), "/?status=1")
            requests = fake.wait_for(len(sent))
            for request, (_, want) in zip(requests, sent):
                got = dict(request.form())
                with self.subTest(sender=want["from"]):
                    self.assertEqual({k: got.get(k) for k in want}, want)
                    if "fromname" not in want:
                        self.assertNotIn("fromname", got)

    def test_refused_message_logs_every_field(self):
        answer = b'{"errors":[{"message":"bad request for ' + KEY.encode() + b'"}]}'
        with FakeSendgrid(status=400, body=answer) as fake:
            server = self.start(fake.url)
            visit = Visit(server)
            digits = visit.solution()
            self.assertEqual(visit.submit(solution=digits, phone="12 34").header("Location"), failure(5))
            fake.wait_for(1)
            m = server.stderr.wait_for(r"Sendgrid Error:.*\n")
            self.assertIn("400", m.group(0))
            self.assertIn("bad request for", m.group(0))
            m = server.stderr.wait_for(r'FAILURE-contact: "tarvo-tests/1" at 127\.0\.0\.1:\d+\n\t(map\[.*\])\n')
            fields = m.group(1)
            for name, value in [("tarvo", visit.token), ("captchaId", visit.captcha_id), ("captchaSolution", digits),
                                ("email", "visitor@example.org"), ("subject", "Hello"), ("message", "Hi there"),
                                ("phone", "12 34")]:
                with self.subTest(field=name):
                    self.assertIn(f'"{name}":["{value}"]', fields)
            self.assertNotIn("SUCCESS-contact", server.stderr.text())
            self.assertNotIn(KEY, self.logs(server))

    def test_an_echoed_run_of_the_key_is_redacted(self):
        key = "SG.Xq7rT0vLm2NwPz9aBc4dEf.Gh5iJk6lMn8oPq1rSt3uVw0xYz2AbCdEfGh4iJk6lMn"
        run = key[10:30]  # twenty bytes from the middle, as an answer may quote a key it cut
        answer = b'{"errors":[{"message":"no such key: ' + run.encode() + b'..."}]}'
        with FakeSendgrid(status=401, body=answer) as fake:
            server = self.start(fake.url, key_args=("-sg", key))
            self.assertEqual(Visit(server).submit().header("Location"), failure(5))
            fake.wait_for(1)
            line = server.stderr.wait_for(r"Sendgrid Error:.*\n").group(0)
            self.assertIn("no such key: [redacted]...", line)
            self.assertNotIn(run[:16], self.logs(server))
            self.assertEqual(server.client().get("/").status, 200)

    def test_huge_refusal_is_logged_cut(self):
        answer = ('{"errors": ["' + "\u00e9" * 15_000_000 + '"]}').encode()  # 30 MB, two bytes a character
        with FakeSendgrid(status=400, body=answer) as fake:
            server = self.start(fake.url)
            self.assertEqual(Visit(server).submit().header("Location"), failure(5))
            fake.wait_for(1)
            line = server.stderr.wait_for(r"Sendgrid Error:.*\n").group(0)
            server.stderr.wait_for(r"FAILURE-contact: ")
            self.assertLess(len(line.encode()), 4200, line[:200])
            cut = re.fullmatch(r'Sendgrid Error:status 400, body: \{"errors": \["(\u00e9+)\u2026 \[cut: (\d+) more bytes\]\n',
                               line)
            self.assertTrue(cut, line[:200])
            kept = 13 + 2 * len(cut.group(1))  # whole characters only
            self.assertEqual(int(cut.group(2)), len(answer) - kept)
            self.assertNotIn("\ufffd", line)
            self.assertLess(len(self.logs(server)), 64 * 1024)
            self.assertIsNone(server.proc.poll())
            self.assertEqual(server.client().get("/").status, 200)

    def test_key_from_the_environment(self):
        cases = [("the variable alone", ()), ("the variable over -sg", ("-sg", "SG.flag-key"))]
        for name, key_args in cases:
            with self.subTest(name), FakeSendgrid() as fake:
                server = self.start(fake.url, key_args, env={"TARVO_SENDGRID_KEY": KEY, "TARVO_MBOX": "env.mbox"})
                self.assertEqual(Visit(server).submit().header("Location"), "/?status=1")
                [request] = fake.wait_for(1)
                self.assertEqual(request.headers.get("Authorization"), "Bearer " + KEY)
                server.stderr.wait_for(r"Sendgrid: Email sent to Owner <owner@example\.org>\n")
                with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
                    self.assertNotIn(KEY.encode(), f.read())
                self.assertNotIn(KEY, self.logs(server))
                self.assertEqual([n for n in os.listdir(server.cwd) if "mbox" in n], [])  # SendGrid mode

    def test_unreachable_endpoint_is_code_5(self):
        server = self.start(f"http://127.0.0.1:{free_port()}")
        self.assertEqual(Visit(server).submit().header("Location"), failure(5))
        server.stderr.wait_for(r"Sendgrid Error:\S.*\n")
        server.stderr.wait_for(r"FAILURE-contact: ")


if __name__ == "__main__":
    unittest.main()
