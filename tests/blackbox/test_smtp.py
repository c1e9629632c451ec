"""Delivery through an SMTP relay: a real aiosmtpd with STARTTLS and AUTH, read back with Python's email."""

import email
import email.policy
import email.utils
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Tarvo, Visit
from smtp_relay import SmtpRelay
from test_delivery import ARMOR, GnuPG
from test_metrics import scrape, value, with_metrics

OWNER = "Owner <owner@example.org>"


def failure(code):
    return f"/?status=0&r={code}#contact"


def start(relay, *args, env=None, cwd=None):
    server = Tarvo("-to", OWNER, *args, env=relay.env(**(env or {})), cwd=cwd)
    return server.start()


class Relay(unittest.TestCase):
    def setUp(self):
        self.relay = SmtpRelay().start()
        self.addCleanup(self.relay.__exit__)

    def serve(self, *args, env=None):
        server = start(self.relay, *args, env=env)
        self.addCleanup(server.stop)
        return server

    def test_messages_arrive_whole_in_every_script(self):
        server = self.serve(env={"TARVO_SMTP_FROM": "Contact form <form@example.net>"})
        cases = [
            ("cyrillic", "\u0412\u043e\u043f\u0440\u043e\u0441 \u043e \u0437\u0430\u043a\u0430\u0437\u0435",
             "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435!\n\u0414\u043e\u0441\u0442"
             "\u0430\u0432\u043a\u0430 \u0432 \u0441\u0440\u043e\u043a?", "\u0410\u043d\u043d\u0430 \u041b\u0438"),
            ("cjk", "\u3054\u6ce8\u6587\u306e\u4ef6\u306b\u3064\u3044\u3066\u304a\u554f\u3044\u5408\u308f\u305b"
             "\u3057\u307e\u3059\u3002\u914d\u9001\u306f\u3044\u3064\u3067\u3059\u304b",
             "\u4f60\u597d\uff0c\u4e16\u754c\u3002" * 20, "\u5c71\u7530 \u592a\u90ce"),
            ("emoji", "Party \U0001F389 time \U0001F680",
             "\U0001F600 thanks!\n.\nFrom the team\n" + "\U0001F44D" * 40, "Zo\u00eb \U0001F308"),
        ]
        for i, (_, subject, text, name) in enumerate(cases):
            location = Visit(server).submit(subject=subject, message=text, name=name).header("Location")
            self.assertEqual(location, "/?status=1")
            server.stderr.wait_for(r"(?s)(SMTP: Email sent to Owner <owner@example\.org>\n.*){%d}" % (i + 1))
        received = self.relay.wait_for(len(cases))
        for (label, subject, text, name), got in zip(cases, received):
            with self.subTest(label):
                self.assertTrue(got.tls)
                self.assertEqual(got.login, "form")
                self.assertEqual((got.mail_from, got.rcpt_tos), ("form@example.net", ["owner@example.org"]))
                for line in got.content.split(b"\r\n"):
                    self.assertLessEqual(len(line), 78, line)
                    self.assertTrue(line.isascii(), line)
                msg = email.message_from_bytes(got.content, policy=email.policy.default)
                self.assertEqual(msg["Subject"], subject)
                self.assertEqual(msg.get_content().replace("\r\n", "\n"), "message: " + text + "\n")
                self.assertEqual((msg["From"].addresses[0].display_name, msg["From"].addresses[0].addr_spec),
                                 ("Contact form", "form@example.net"))
                [reply_to] = msg["Reply-To"].addresses
                self.assertEqual((reply_to.display_name, reply_to.addr_spec), (name, "visitor@example.org"))
                self.assertEqual(msg["To"].addresses[0].addr_spec, "owner@example.org")
                self.assertEqual(msg["MIME-Version"], "1.0")
                self.assertEqual((msg.get_content_type(), msg.get_content_charset()), ("text/plain", "utf-8"))
                self.assertEqual(msg["Content-Transfer-Encoding"], "quoted-printable")
                self.assertRegex(msg["Message-ID"], r"^<[^<>@\s]+@example\.net>$")
                self.assertIsNotNone(email.utils.parsedate_to_datetime(msg["Date"]).tzinfo)
        self.assertEqual(len({m.content.split(b"Message-ID: ")[1][:60] for m in received}), len(cases))
        self.assertEqual([n for n in os.listdir(server.cwd) if "mbox" in n], [])  # no mailbox opened
        self.assertNotIn(self.relay.password, server.stderr.text())

    def test_visitor_cannot_add_a_header(self):
        server = self.serve()
        subject = "Hi\r\nBcc: victim@example.com"
        self.assertEqual(Visit(server).submit(subject=subject, name="Eve\r\nBcc: victim@example.com").header("Location"),
                         "/?status=1")
        [got] = self.relay.wait_for(1)
        msg = email.message_from_bytes(got.content, policy=email.policy.default)
        self.assertIsNone(msg["Bcc"])
        self.assertEqual(got.rcpt_tos, ["owner@example.org"])
        self.assertNotIn("\n", msg["Subject"])
        self.assertIn("victim@example.com", msg["Subject"])  # kept as text of the subject
        # Without TARVO_SMTP_FROM the owner's address is the sender too.
        self.assertEqual((got.mail_from, msg["From"].addresses[0].addr_spec), ("owner@example.org", "owner@example.org"))

    def test_wrong_password_is_code_5_and_never_logged(self):
        server = self.serve(env={"TARVO_SMTP_PASSWORD": "wrong-pass-93ad"})
        self.assertEqual(Visit(server).submit().header("Location"), failure(5))
        line = server.stderr.wait_for(r"SMTP Error: .*\n").group(0)
        self.assertIn("535", line)
        server.stderr.wait_for(r"FAILURE-contact: ")
        self.assertEqual(self.relay.logins, [("form", False)])
        self.assertNotIn("wrong-pass-93ad", server.stderr.text() + server.stdout.text())
        with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
            self.assertNotIn(b"pass", f.read())

    def test_refusal_is_code_5_with_the_relays_reply(self):
        self.relay.answers = ["550 5.7.1 Message refused by policy"]
        server = self.serve()
        self.assertEqual(Visit(server).submit().header("Location"), failure(5))
        server.stderr.wait_for(r"SMTP Error: 550 5\.7\.1 Message refused by policy( \(.*\))?\n")
        server.stderr.wait_for(r"FAILURE-contact: ")
        self.assertNotIn("SUCCESS-contact", server.stderr.text())

    def test_untrusted_certificate_is_refused(self):
        other = tempfile.mkdtemp(prefix="tarvo-ca-")
        self.addCleanup(shutil.rmtree, other, True)
        from smtp_relay import make_certificate
        stranger, _ = make_certificate(other)
        server = self.serve(env={"TARVO_SMTP_CA": stranger})
        self.assertEqual(Visit(server).submit().header("Location"), failure(5))
        server.stderr.wait_for(r"SMTP Error: \S.*\n")
        self.assertEqual(self.relay.logins, [])  # the password never went out


class Metrics(unittest.TestCase):
    def test_every_attempt_is_counted_by_result(self):
        with SmtpRelay(answers=["550 5.7.1 Refused"]) as relay:
            server, operators = with_metrics("-to", OWNER, env=relay.env())
            self.addCleanup(server.stop)
            self.assertEqual(Visit(server).submit().header("Location"), failure(5))
            self.assertEqual(Visit(server).submit().header("Location"), "/?status=1")
            relay.wait_for(1)
            samples = scrape(operators)
            for result, count in [("ok", 1), ("error", 1)]:
                self.assertEqual(value(samples, "tarvo_deliveries_total", result=result, via="smtp"), count)
                self.assertEqual(value(samples, "tarvo_deliveries_total", result=result, via="mbox"), 0)
            self.assertEqual(value(samples, "tarvo_delivery_duration_seconds_count", via="smtp"), 2)
            text = operators.get("/metrics").text
            lint = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                                  timeout=60)
            self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, b""))


class Encrypted(unittest.TestCase):
    def test_body_decrypts_with_gpg(self):
        gnupg = GnuPG()
        self.addCleanup(gnupg.close)
        with SmtpRelay() as relay:
            cwd = tempfile.mkdtemp(prefix="tarvo-test-")
            gnupg.export("owner@example.org", os.path.join(cwd, "owner.asc"))
            server = start(relay, "-gpg", "owner.asc", cwd=cwd)
            self.addCleanup(shutil.rmtree, cwd, True)
            self.addCleanup(server.stop)
            text = "\u0421\u0435\u043a\u0440\u0435\u0442 \U0001F511"
            self.assertEqual(Visit(server).submit(message=text).header("Location"), "/?status=1")
            [got] = relay.wait_for(1)
            body = email.message_from_bytes(got.content, policy=email.policy.default).get_content().replace("\r\n", "\n")
            self.assertTrue(ARMOR.fullmatch(body), body)
            self.assertEqual(gnupg.decrypt(body), "message: " + text + "\n")
            self.assertNotIn(text.encode(), got.content)


class Settings(unittest.TestCase):
    def exits_with_line(self, env, *args):
        server = Tarvo(*args, env=env)
        self.addCleanup(server.stop)
        server.start(wait=False)
        self.assertEqual(server.exit_status(), 1)
        return server.stderr.text()

    def test_bad_settings_end_start_up_with_one_line(self):
        bad_ca = tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False)
        bad_ca.write("not a certificate\n")
        bad_ca.close()
        self.addCleanup(os.unlink, bad_ca.name)
        cases = [
            ({"TARVO_SMTP": "http://relay.example.org"}, "TARVO_SMTP must be "),
            ({"TARVO_SMTP": "smtp://"}, "TARVO_SMTP must be "),
            ({"TARVO_SMTP": "smtp://relay.example.org:70000"}, "TARVO_SMTP must be "),
            ({"TARVO_SMTP": "smtp://form:hunter2-secret@relay.example.org/path"}, "TARVO_SMTP must be "),
            ({"TARVO_SMTP": "smtp://relay.example.org", "TARVO_SMTP_PASSWORD": "hunter2-secret"},
             "TARVO_SMTP needs a user"),
            ({"TARVO_SMTP": "smtp://form@relay.example.org", "TARVO_SMTP_CA": "/no/such/ca.pem"}, "TARVO_SMTP_CA "),
            ({"TARVO_SMTP": "smtp://form@relay.example.org", "TARVO_SMTP_CA": bad_ca.name}, "TARVO_SMTP_CA "),
            ({"TARVO_SMTP": "smtp://form@relay.example.org", "TARVO_SMTP_FROM": "not an address"},
             "TARVO_SMTP_FROM "),
            ({"TARVO_SMTP_PASSWORD": "hunter2-secret"}, "need TARVO_SMTP"),
            ({"TARVO_SMTP": "smtp://form:hunter2-secret@relay.example.org", "TARVO_SENDGRID_KEY": "SG.key"},
             "TARVO_SMTP cannot be used with a SendGrid key"),
        ]
        for env, start in cases:
            with self.subTest(env=env):
                text = self.exits_with_line(env)
                lines = [line for line in text.splitlines() if "TARVO_SMTP" in line]
                self.assertEqual(len(lines), 1, text)
                self.assertIn(start, lines[0])
                self.assertNotIn("hunter2-secret", text)

    def test_sendgrid_flag_with_smtp_ends_start_up(self):
        text = self.exits_with_line({"TARVO_SMTP": "smtp://relay.example.org"}, "-sg", "SG.flag-key")
        self.assertIn("TARVO_SMTP cannot be used with a SendGrid key", text)


if __name__ == "__main__":
    unittest.main()
