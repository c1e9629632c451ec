"""The outbox (TARVO_OUTBOX): messages for a relay kept on disk until the relay takes them.

The test build tries a message again after a second, not a minute, and reads the outbox's
new/ every second: the schedule itself is the unit tests' business."""

import email
import email.policy
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from fake_sendgrid import FakeSendgrid
from smtp_relay import SmtpRelay
from harness import SOURCE_DIR, UNLIMITED, Browser, Tarvo, Visit, free_port, wait_until

KEY = "SG.test-key-123"
OWNER = "Owner <owner@example.org>"
SUBJECT = "Привет, 你好 👋"
TEXT = "Строка one\nFrom the start\n.\nSubject: not a header\n"


def files(outbox, folder):
    return sorted(os.listdir(os.path.join(outbox, folder)))


def subjects(requests):
    return sorted(dict(r.form())["subject"] for r in requests)


class Outbox(unittest.TestCase):
    def setUp(self):
        self.outbox = tempfile.mkdtemp(prefix="tarvo-outbox-")
        self.addCleanup(shutil.rmtree, self.outbox, True)

    def start(self, fake, env=None, cwd=None, **kwargs):
        server = Tarvo("-sg", KEY, "-to", OWNER, cwd=cwd, env={
            "TARVO_SENDGRID_URL": fake.url, "TARVO_OUTBOX": self.outbox, **UNLIMITED, **(env or {})}, **kwargs)
        self.addCleanup(server.stop)
        return server.start()

    def submit(self, server, subject=SUBJECT, message=TEXT):
        self.assertEqual(Visit(server).submit(subject=subject, message=message).header("Location"), "/?status=1")

    def test_a_refused_message_is_kept_then_sent_once_the_relay_takes_it(self):
        metrics_port = free_port()
        with FakeSendgrid(status=500) as fake:
            server = self.start(fake, env={"TARVO_METRICS": f"127.0.0.1:{metrics_port}"})
            self.submit(server)
            [first] = fake.wait_for(1)
            server.stderr.wait_for(r"Outbox: queued \S+\n")
            server.stderr.wait_for(r"Sendgrid Error:.*500.*\n")
            server.stderr.wait_for(r"Outbox: try 1 of \S+ failed for now; the next is at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n")
            self.assertNotIn("FAILURE-contact", server.stderr.text())
            [name] = files(self.outbox, "new")
            self.assertRegex(name, r"^\d{8}T\d{6}Z\.[0-9a-f]{16},tries=1,next=\d{8}T\d{6}Z$")
            self.assertEqual(os.stat(os.path.join(self.outbox, "new", name)).st_mode & 0o777, 0o600)

            # The file is a mail that reads back as what SendGrid gets.
            with open(os.path.join(self.outbox, "new", name), "rb") as f:
                mail = email.message_from_binary_file(f, policy=email.policy.default)
            sent = dict(first.form())
            self.assertEqual(mail["Subject"], SUBJECT)
            self.assertEqual(mail["Subject"], sent["subject"])
            self.assertEqual(mail.get_content(), sent["text"])
            self.assertEqual(mail["From"].addresses[0].addr_spec, "visitor@example.org")
            self.assertEqual(mail["To"], OWNER)
            self.assertEqual(mail["X-Tarvo-Via"], "sendgrid")
            self.assertEqual(mail["X-Tarvo-Envelope-From"], "<visitor@example.org>")
            self.assertEqual(mail["X-Tarvo-Encrypted"], "no")

            page = Browser(metrics_port).get("/metrics").text
            self.assertIn('tarvo_outbox_messages{state="queued"} 1\n', page)
            self.assertIn('tarvo_outbox_messages{state="failed"} 0\n', page)
            self.assertRegex(page, r'tarvo_deliveries_total\{result="error",via="sendgrid"\} [1-9]')
            # The message is safe on disk: a relay's failed try alone does not make the site unhealthy.
            self.assertEqual(Browser(metrics_port).get("/healthz").status, 200)
            lint = subprocess.run(["promtool", "check", "metrics"], input=page.encode(), capture_output=True,
                                  timeout=60)
            self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, b""))

            fake.respond(200)
            [delivered] = fake.wait_for(1, status=200)
            server.stderr.wait_for(r"Sendgrid: Email sent to Owner <owner@example\.org>\n")
            wait_until(lambda: files(self.outbox, "new") == [], "new/ emptied")
            self.assertEqual(delivered.body, first.body)
            self.assertEqual(len(fake.wait_for(1, status=200)), 1)
            page = Browser(metrics_port).get("/metrics").text
            self.assertIn('tarvo_outbox_messages{state="queued"} 0\n', page)
            self.assertIn('tarvo_deliveries_total{result="ok",via="sendgrid"} 1\n', page)
            self.assertNotIn(KEY, server.stderr.text())

    def test_a_message_refused_for_good_is_set_aside_at_once(self):
        with FakeSendgrid(status=400, body=b'{"errors":["sender not verified"]}') as fake:
            server = self.start(fake)
            self.submit(server)
            m = server.stderr.wait_for(r"Outbox: moved (\S+) to (\S+)/failed: refused for good: Sendgrid Error:"
                                       r"status 400, body: .*sender not verified.*\n")
            self.assertEqual(m.group(2), self.outbox)
            self.assertEqual(files(self.outbox, "failed"), [m.group(1)])
            self.assertEqual(files(self.outbox, "new"), [])
            self.assertEqual(len(fake.requests), 1)

    def test_messages_queued_at_a_kill_are_sent_after_the_restart(self):
        with FakeSendgrid(status=500) as fake:
            server = self.start(fake)
            for i in range(3):
                self.submit(server, subject=f"queued {i}")
            self.assertEqual(len(files(self.outbox, "new")), 3)
            server.proc.send_signal(signal.SIGKILL)
            server.exit_status()
            fake.respond(200)
            again = self.start(fake)
            wait_until(lambda: files(self.outbox, "new") == [], "new/ emptied after the restart")
            self.assertEqual(subjects(fake.wait_for(3, status=200)), ["queued 0", "queued 1", "queued 2"])
            self.assertEqual(files(self.outbox, "failed"), [])
            self.assertEqual(files(self.outbox, "tmp"), [])
            self.assertIsNone(again.proc.poll())

    def test_two_instances_on_one_outbox_send_each_message_once(self):
        with FakeSendgrid(status=500) as fake:
            servers = [self.start(fake), self.start(fake)]
            for i in range(6):
                self.submit(servers[i % 2], subject=f"message {i}")
            # Both read new/ every second and try whatever is due, the other's messages too.
            wait_until(lambda: len(files(self.outbox, "new")) == 6 and
                       all(",tries=" in n for n in files(self.outbox, "new")), "every message tried once")
            fake.respond(200)
            wait_until(lambda: files(self.outbox, "new") == [], "new/ emptied")
            self.assertEqual(subjects(fake.wait_for(6, status=200)), [f"message {i}" for i in range(6)])
            for server in servers:
                self.assertIsNone(server.proc.poll())

    def test_a_full_disk_is_code_6_and_nothing_is_sent(self):
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
        with FakeSendgrid() as fake:
            server = self.start(fake, preexec_fn=small_files)
            self.submit(server, message="short")
            fake.wait_for(1)
            answer = Visit(server).submit(message="x" * 100_000)
            self.assertEqual(answer.header("Location"), "/?status=0&r=6#contact")
            server.stderr.wait_for(r"Outbox: cannot keep the message: write \S+/tmp/\S+: file too large\n")
            self.assertEqual(files(self.outbox, "tmp"), [])
            self.assertEqual(files(self.outbox, "new"), [])
            self.submit(server, message="short again")
            self.assertEqual(len(fake.wait_for(2)), 2)
            self.assertNotIn("x" * 1000, "".join(r.body.decode() for r in fake.requests))


class Smtp(unittest.TestCase):
    """The outbox in front of a real relay (aiosmtpd, with STARTTLS and AUTH)."""

    def setUp(self):
        self.outbox = tempfile.mkdtemp(prefix="tarvo-outbox-")
        self.addCleanup(shutil.rmtree, self.outbox, True)

    def start(self, relay):
        server = Tarvo("-to", OWNER, env=relay.env(TARVO_OUTBOX=self.outbox, **UNLIMITED))
        self.addCleanup(server.stop)
        return server.start()

    def submit(self, server, subject=SUBJECT):
        self.assertEqual(Visit(server).submit(subject=subject, message=TEXT).header("Location"), "/?status=1")

    def test_a_relay_that_was_away_gets_the_message_once_it_runs(self):
        relay = SmtpRelay()  # listening only once started
        self.addCleanup(relay.stop)
        server = self.start(relay)
        self.submit(server)
        server.stderr.wait_for(r"Outbox: try 1 of \S+ failed for now")
        [name] = files(self.outbox, "new")
        with open(os.path.join(self.outbox, "new", name), "rb") as f:
            kept = email.message_from_binary_file(f, policy=email.policy.default)
        self.assertEqual(kept["X-Tarvo-Via"], "smtp")
        relay.start()
        [got] = relay.wait_for(1)
        wait_until(lambda: files(self.outbox, "new") == [], "new/ emptied")
        mail = email.message_from_bytes(got.content, policy=email.policy.default)
        self.assertEqual(mail["Subject"], SUBJECT)
        self.assertEqual(mail["Reply-To"].addresses[0].addr_spec, "visitor@example.org")
        self.assertEqual(mail.get_content().replace("\r\n", "\n"), kept.get_content())
        self.assertEqual(kept["X-Tarvo-Envelope-From"], "<" + got.mail_from + ">")
        server.stderr.wait_for(r"SMTP: Email sent to ")
        self.assertEqual(len(relay.messages), 1)

    def test_a_refusal_for_good_moves_the_message_to_failed(self):
        with SmtpRelay(answers=["550 5.7.1 Sender rejected"]) as relay:
            server = self.start(relay)
            self.submit(server)
            m = server.stderr.wait_for(r"Outbox: moved (\S+) to \S+/failed: refused for good: .*550 5\.7\.1 Sender rejected")
            self.assertEqual(files(self.outbox, "failed"), [m.group(1)])
            self.assertEqual(files(self.outbox, "new"), [])
            self.assertEqual((relay.refused, len(relay.messages)), (1, 0))

    def test_two_answers_to_try_later_then_delivered_on_the_third_try(self):
        with SmtpRelay(answers=["451 4.3.0 Try again later"] * 2) as relay:
            server = self.start(relay)
            self.submit(server)
            relay.wait_for(1)
            wait_until(lambda: files(self.outbox, "new") == [], "new/ emptied")
            self.assertEqual((relay.refused, len(relay.messages)), (2, 1))
            log = server.stderr.text()
            self.assertEqual(len(re.findall(r"Outbox: try \d of \S+ failed for now", log)), 2, log)
            self.assertIn("Outbox: try 2 of ", log)
            self.assertEqual(files(self.outbox, "failed"), [])


class StartUp(unittest.TestCase):
    def fails(self, line, env, args=("-sg", KEY), preexec_fn=None, cwd=None):
        server = Tarvo(*args, env=env, preexec_fn=preexec_fn, cwd=cwd)
        self.addCleanup(server.stop)
        server.start(wait=False)
        self.assertEqual(server.exit_status(), 1)
        self.assertIn(line, server.stderr.text())
        return server

    def test_an_outbox_that_cannot_hold_messages_ends_start_up(self):
        base = tempfile.mkdtemp(prefix="tarvo-outbox-")
        self.addCleanup(shutil.rmtree, base, True)
        open(os.path.join(base, "file"), "w").close()
        url = {"TARVO_SENDGRID_URL": f"http://127.0.0.1:{free_port()}"}
        for what, outbox, line in [
                ("missing", base + "/missing", f"TARVO_OUTBOX: open {base}/missing: no such file or directory\n"),
                ("a file", base + "/file", f"TARVO_OUTBOX: {base}/file is not a directory\n")]:
            with self.subTest(what):
                self.fails(line, {"TARVO_OUTBOX": outbox, **url})
        with self.subTest("without a relay"):
            os.mkdir(os.path.join(base, "box"))
            server = self.fails("TARVO_OUTBOX needs SendGrid or SMTP: the mailbox keeps each message itself\n",
                                {"TARVO_OUTBOX": base + "/box"}, args=())
            self.assertEqual(os.listdir(os.path.join(base, "box")), [])
            # The settings are refused before start-up writes anything.
            self.assertFalse(os.path.exists(server.path("tarvo.mbox")))
            self.assertFalse(os.path.exists(server.path("csrf.key")))

    def test_an_outbox_the_user_cannot_write_ends_start_up(self):
        nobody = pwd.getpwnam("nobody")
        cwd = tempfile.mkdtemp(prefix="tarvo-test-")
        outbox = tempfile.mkdtemp(prefix="tarvo-outbox-")
        for d in (cwd, outbox):
            self.addCleanup(shutil.rmtree, d, True)
        os.chown(cwd, nobody.pw_uid, nobody.pw_gid)
        os.chmod(outbox, 0o755)  # root's: nobody may look, not write
        self.fails(f"TARVO_OUTBOX: mkdir {outbox}/tmp: permission denied\n",
                   {"TARVO_OUTBOX": outbox, "TARVO_SENDGRID_URL": f"http://127.0.0.1:{free_port()}"},
                   preexec_fn=lambda: (os.setgid(nobody.pw_gid), os.setuid(nobody.pw_uid)), cwd=cwd)

    def test_subfolders_are_made_when_missing(self):
        outbox = tempfile.mkdtemp(prefix="tarvo-outbox-")
        self.addCleanup(shutil.rmtree, outbox, True)
        server = Tarvo("-sg", KEY, env={"TARVO_OUTBOX": outbox, "TARVO_SENDGRID_URL": f"http://127.0.0.1:{free_port()}"})
        self.addCleanup(server.stop)
        server.start()
        for folder in ("failed", "new", "tmp"):
            self.assertEqual(os.stat(os.path.join(outbox, folder)).st_mode & 0o777, 0o700)
        # README's table of the folders names what start-up makes.
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            section = re.search(r"^### Outbox\n(.*?)^##", f.read(), re.M | re.S).group(1)
        documented = re.findall(r"^\| `(\w+)/` \|", section, re.M)
        self.assertEqual(sorted(documented), sorted(os.listdir(outbox)))


if __name__ == "__main__":
    unittest.main()
