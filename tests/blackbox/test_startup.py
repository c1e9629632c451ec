"""Start-up, configuration, signals and the CSRF layer, seen from outside the process."""

import os
import shutil
import tempfile
import re
import signal
import socket
import subprocess
import unittest

from harness import BINARY, SOURCE_DIR, Tarvo, Browser, free_port, input_value, read

USAGE = read(os.path.join(SOURCE_DIR, "tests", "lib", "base", "usage-listing.txt"))


class CommandLine(unittest.TestCase):
    def run_binary(self, *args):
        return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=20)

    def test_help_prints_the_listing_on_stderr_and_exits_2(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                r = self.run_binary(flag)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, USAGE.replace("./tarvo", BINARY, 1))

    def test_bad_flags_print_the_message_then_the_listing(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["-port"], "flag needs an argument: -port"),
            (["-debug=maybe"], 'invalid boolean value "maybe" for -debug: parse error'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_binary(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(message + "\nUsage of "), r.stderr)


class Startup(unittest.TestCase):
    def test_environment_port_wins_over_the_flag(self):
        port = free_port()
        t = Tarvo("-port", "1", env={"TARVO_PORT": str(port)}, port=None)
        with t:
            self.assertIn(f"Info: Got listener 127.0.0.1:{port} tcp", t.stderr.text())

    def test_empty_environment_port_leaves_the_flag(self):
        port = free_port()
        with Tarvo(env={"TARVO_PORT": ""}, port=port) as t:
            self.assertIn(f"127.0.0.1:{port} tcp", t.stderr.text())

    def test_sendgrid_mode_never_creates_the_mailbox(self):
        with Tarvo("-sg", "KEY", "-mbox", "named.mbox") as t:
            self.assertFalse(os.path.exists(t.path("named.mbox")))
            self.assertFalse(os.path.exists(t.path("tarvo.mbox")))

    def test_nolog_wins_over_log(self):
        port = free_port()
        t = Tarvo("-nolog", "-log", "chosen.log", port=port)
        t.start(wait=False)
        try:
            t.wait_listening(port)
            self.assertFalse(os.path.exists(t.path("chosen.log")))
            self.assertNotIn("Got listener", t.stderr.text())
        finally:
            t.stop()

    def test_environment_log_wins_over_flag(self):
        t = Tarvo("-log", "flag.log", env={"TARVO_LOG": "env.log"})
        t.start(wait=False)
        try:
            self.wait_for_file(t.path("env.log"), "Info: Got listener")
            self.assertFalse(os.path.exists(t.path("flag.log")))
        finally:
            t.stop()

    def wait_for_file(self, path, text):
        import time
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(path) and text in read(path):
                return
            time.sleep(0.02)
        self.fail(f"{text!r} never appeared in {path}")

    def test_refresh_must_be_a_positive_duration(self):
        for value, message in [("soon", 'time: invalid duration "soon"'),
                               ("0s", "TARVO_REFRESH must be positive: 0s"),
                               ("-5m", "TARVO_REFRESH must be positive: -5m"),
                               ("100ms", "TARVO_REFRESH must be at least 1s: 100ms")]:
            with self.subTest(value=value):
                t = Tarvo(env={"TARVO_REFRESH": value})
                t.start(wait=False)
                try:
                    self.assertEqual(t.exit_status(), 1)
                    self.assertIn(message, t.stderr.text())
                    self.assertNotIn("Got listener", t.stderr.text())
                    self.assertFalse(os.path.exists(t.path("tarvo.mbox")))
                finally:
                    t.stop()

    def test_empty_key_file_ends_start_up_saying_so(self):
        t = Tarvo("-gpg", "empty.asc")
        open(t.path("empty.asc"), "w").close()
        t.start(wait=False)
        try:
            self.assertEqual(t.exit_status(), 1)
            err = t.stderr.text()
            self.assertIn("\t[gpg pubkey: empty.asc]", err)
            self.assertRegex(err, r"\d\d:\d\d:\d\d -gpg empty\.asc: cannot encrypt to it: openpgp: the key file is empty\n")
        finally:
            t.stop()

    def test_missing_key_file_names_the_absolute_path(self):
        t = Tarvo("-gpg", "absent.asc")
        t.start(wait=False)
        try:
            self.assertEqual(t.exit_status(), 1)
            self.assertIn(f"open {os.path.realpath(t.cwd)}/absent.asc: no such file or directory", t.stderr.text())
        finally:
            t.stop()

    def test_port_in_use_exits_1_after_the_mailbox_is_created(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            t = Tarvo(port=port)
            t.start(wait=False)
            try:
                self.assertEqual(t.exit_status(), 1)
                self.assertIn(f"listen tcp 127.0.0.1:{port}: bind: address already in use", t.stderr.text())
                self.assertTrue(os.path.exists(t.path("tarvo.mbox")))
                self.assertEqual(os.stat(t.path("tarvo.mbox")).st_mode & 0o777, 0o600)
            finally:
                t.stop()

    def test_unopenable_mailbox_logs_error_and_hint(self):
        t = Tarvo("-mbox", "no/such/dir/x.mbox")
        t.start(wait=False)
        try:
            self.assertEqual(t.exit_status(), 1)
            err = t.stderr.text()
            self.assertIn("error opening file: open no/such/dir/x.mbox: no such file or directory\n", err)
            self.assertIn("Hint: touch ./tarvo.mbox, or chown/chmod it so that the tarvo process can access it.\n", err)
        finally:
            t.stop()

    def test_ipv6_bind_needs_brackets(self):
        t = Tarvo(bind="::1")
        t.start(wait=False)
        try:
            self.assertEqual(t.exit_status(), 1)
            self.assertIn("too many colons", t.stderr.text())
        finally:
            t.stop()

    def test_quiet_prints_nothing_on_stdout(self):
        port = free_port()
        t = Tarvo("-quiet", port=port, debug=False)
        t.start(wait=False)
        try:
            t.wait_listening(port)
            self.assertEqual(Browser(port).get("/").status, 200)
            t.signal(signal.SIGHUP)
            self.assertEqual(t.exit_status(), 0)
            self.assertTrue(t.stdout.text().startswith("Got signal: hangup"), t.stdout.text())
            self.assertNotIn("Uptime:", t.stderr.text())
            self.assertNotIn("Visitor #", t.stderr.text())
        finally:
            t.stop()

    def test_banner_then_version_line(self):
        with Tarvo() as t:
            out = t.stdout.wait_for(r"\ttarvo v0\.9\.X51d0bec\n").string
            lines = out.split("\n")
            self.assertEqual(lines[0], "")
            self.assertEqual(lines[7:10], ["", "", "\ttarvo v0.9.X51d0bec"])

    def test_debug_start_up_lines_come_before_the_first_uptime(self):
        with Tarvo() as t:
            err = t.stderr.wait_for(r"Hits: 0\n").string
            order = ["booted: ", "working dir: ", "css/js/img dir: ./static/", "tarvo templates dir: ./templates/",
                     "binding to: 127.0.0.1:0", "Info: Got listener 127.0.0.1:", "Uptime: ", "Hits: 0"]
            positions = [err.find(s) for s in order]
            self.assertTrue(all(p >= 0 for p in positions), err)
            self.assertEqual(positions, sorted(positions), err)
            self.assertRegex(err, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d booted: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+")

    def test_quiet_debug_logs_no_start_up_lines(self):
        port = free_port()
        t = Tarvo("-quiet", port=port)
        t.start(wait=False)
        try:
            t.wait_listening(port)
            self.assertNotIn("booted:", t.stderr.text())
            self.assertNotIn("Got listener", t.stderr.text())
        finally:
            t.stop()


class Signals(unittest.TestCase):
    def test_hangup(self):
        with Tarvo() as t:
            t.signal(signal.SIGHUP)
            self.assertEqual(t.exit_status(), 0)
            self.assertTrue(t.stdout.text().endswith("Got signal: hangup\nDying\n"), t.stdout.text())

    def test_interrupt_in_one_of_its_two_forms(self):
        with Tarvo() as t:
            t.signal(signal.SIGINT)
            self.assertEqual(t.exit_status(), 0)
            out = t.stdout.text()
            self.assertTrue(out.endswith("Got signal: interrupt\nDying\n") or out.endswith("Got signal:interrupt\nDying\n"), out)

    def test_terminate_says_so_and_exits_0(self):
        with Tarvo() as t:
            t.signal(signal.SIGTERM)
            self.assertEqual(t.exit_status(), 0)
            self.assertTrue(t.stdout.text().endswith("Got signal: terminated\nDying\n"), t.stdout.text())


class Csrf(unittest.TestCase):
    def test_get_sets_the_cookie_once(self):
        for env, attributes in [({}, "; Path=/; HttpOnly; SameSite=Lax"),
                                ({"TARVO_SECURE_COOKIE": "off"}, "; Path=/; HttpOnly; SameSite=Lax"),
                                ({"TARVO_SECURE_COOKIE": "on"}, "; Path=/; HttpOnly; SameSite=Lax; Secure")]:
            with self.subTest(env=env), Tarvo(env=env) as t:
                b = t.client()
                first = b.get("/robots.txt")
                cookie = first.header("Set-Cookie")
                self.assertRegex(cookie, r"^tarvo=[A-Za-z0-9_=-]+" + re.escape(attributes) + "$")
                self.assertIsNone(b.get("/").header("Set-Cookie"))

    def test_a_bad_secure_cookie_value_ends_start_up(self):
        t = Tarvo(env={"TARVO_SECURE_COOKIE": "yes"})
        self.addCleanup(t.stop)
        t.start(wait=False)
        self.assertEqual(t.exit_status(), 1)
        self.assertIn("TARVO_SECURE_COOKIE must be on or off: yes", t.stderr.text())

    def test_post_without_cookie_is_refused(self):
        with Tarvo() as t:
            r = t.client().post("/", {"a": "b"})
            self.assertEqual(r.status, 403)
            self.assertEqual(r.body, b"Forbidden - CSRF token invalid\n")
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            self.assertIsNotNone(r.header("Set-Cookie"))

    def test_token_by_header_or_by_field(self):
        with Tarvo() as t:
            b = t.client()
            token = input_value(b.get("/").text, "tarvo")
            self.assertEqual(b.post("/", {"x": "1"}, headers={"X-CSRF-Token": token}).status, 200)
            self.assertEqual(b.post("/", {"tarvo": token}).status, 200)
            self.assertEqual(b.post("/", {"tarvo": "bogus"}).status, 403)

    def test_cookie_survives_a_restart_under_the_same_key_only(self):
        cwd = tempfile.mkdtemp(prefix="tarvo-test-")
        self.addCleanup(shutil.rmtree, cwd, True)
        t = Tarvo(cwd=cwd)
        with t:
            b = t.client()
            token = input_value(b.get("/").text, "tarvo")
        with Tarvo(cwd=t.cwd) as again:
            b.port = again.port
            self.assertEqual(b.post("/", {"tarvo": token}).status, 200)
        os.remove(os.path.join(t.cwd, "csrf.key"))
        with Tarvo(cwd=t.cwd) as other:
            self.assertIn("created CSRF key file csrf.key", other.stderr.text())
            b.port = other.port
            self.assertEqual(b.post("/", {"tarvo": token}).status, 403)

    def test_bad_key_file_ends_start_up(self):
        t = Tarvo()
        with open(t.path("csrf.key"), "w") as f:
            f.write("short\n")
        t.start(wait=False)
        try:
            self.assertEqual(t.exit_status(), 1)
            self.assertIn("csrf.key", t.stderr.text())
        finally:
            t.stop()

    def test_created_key_file_is_private_and_not_logged(self):
        with Tarvo() as t:
            key = read(t.path("csrf.key")).strip()
            self.assertEqual(len(key), 88)
            self.assertEqual(os.stat(t.path("csrf.key")).st_mode & 0o777, 0o600)
            self.assertNotIn(key, t.stderr.text())


if __name__ == "__main__":
    unittest.main()
