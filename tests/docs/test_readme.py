"""Runs what README.md tells an operator to run, against the built binary.

The commands come from README's fenced code blocks (```sh, ```nginx, ```caddy, ```logrotate,
```html) and its tables. When README changes, a failure here names the block or row to
bring back in step. `scripts/run` and `scripts/test` run themselves; the install block is
checked against the DESTDIR that tests/install fills."""

import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

SOURCE_DIR = os.environ["TARVO_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "blackbox"))
from harness import (BINARY, WAIT, Browser, Tarvo, Visit, form_action, free_port, input_value,  # noqa: E402
                     read_bytes)
from redis_server import RedisServer  # noqa: E402
from smtp_relay import SmtpRelay  # noqa: E402

with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as _f:
    README = _f.read()


def blocks(lang):
    """The fenced code blocks of README with this info string, in order."""
    return re.findall(r"^```%s\n(.*?)^```$" % re.escape(lang), README, re.M | re.S)


def block_with(lang, text):
    found = [b for b in blocks(lang) if text in b]
    if len(found) != 1:
        raise AssertionError(f"README should have exactly one ```{lang} block holding {text!r}, has {len(found)}")
    return found[0]


def section(title):
    m = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), README, re.M | re.S)
    if not m:
        raise AssertionError(f"README has no section '## {title}'")
    return m.group(1)


def table_rows(text, first_column=r"`[^`]+`"):
    """Rows of the Markdown tables in text whose first cell matches first_column."""
    rows = []
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if cells and re.fullmatch(first_column + r".*", cells[0]):
            rows.append(cells)
    return rows


def command_env(command):
    """The variables that a README command line `NAME=value … tarvo …` sets."""
    env = {}
    for w in shlex.split(os.path.expandvars(command)):
        name, eq, value = w.partition("=")
        if not eq or not re.fullmatch(r"[A-Z_][A-Z0-9_]*", name):
            break
        env[name] = value
    return env


def tarvo_args(command):
    """The arguments of a README command line `tarvo …` (or `…/scripts/run …`)."""
    words = shlex.split(os.path.expandvars(command))
    for i, w in enumerate(words):
        if w == "tarvo" or w.endswith("/scripts/run"):
            return words[i + 1:]
    raise AssertionError(f"not a tarvo command: {command!r}")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def sh(script, cwd, env=None):
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=dict(os.environ, **(env or {})),
                       capture_output=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"README command failed: {script}\n{r.stderr.decode(errors='replace')}")
    return r.stdout.decode(errors="replace")


def tempdir(test, prefix="tarvo-docs-"):
    d = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, d, True)
    return d


def serve(test, *args, cwd=None, env=None):
    server = Tarvo(*args, cwd=cwd or tempdir(test), env=env)
    test.addCleanup(server.stop)
    return server.start()


class Configuration(unittest.TestCase):
    def usage(self):
        return subprocess.run([BINARY, "-h"], capture_output=True, text=True, timeout=WAIT).stderr

    def test_flag_table_is_the_binarys_flags_with_their_defaults(self):
        rows = {c[0].strip("`"): c[1].strip("`") for c in table_rows(section("Configuration"), r"`-\w+`")}
        listed = {}
        for entry in re.split(r"^(?=  -)", self.usage(), flags=re.M)[1:]:
            default = re.search(r'\(default "([^"]*)"\)', entry)
            listed[re.match(r"  -(\w+)", entry).group(1)] = default.group(1) if default else ""
        self.assertEqual(set(rows), {"-" + name for name in listed}, "README's flag table against `tarvo -h`")
        for name, default in listed.items():
            if default:
                self.assertEqual(rows["-" + name], default, f"README's default of -{name}")

    def test_variable_table_is_every_variable_the_server_reads(self):
        rows = [c[0].strip("`") for c in table_rows(section("Configuration"), r"`TARVO_\w+`")]
        documented = rows + [c[0].strip("`") for c in table_rows(section("Limits against spam"), r"`TARVO_\w+`")]
        self.assertEqual(rows[:6], ["TARVO_PORT", "TARVO_BIND", "TARVO_REFRESH", "TARVO_MBOX", "TARVO_LOG", "TARVO_GPG"])
        self.assertIn("`TARVO_SENDGRID_URL`", section("Configuration"))
        read = set()
        app = os.path.join(SOURCE_DIR, "src", "app")
        for name in os.listdir(app):
            with open(os.path.join(app, name), encoding="utf-8") as f:
                read |= set(re.findall(r'"(TARVO_[A-Z_]+)"', f.read()))
        self.assertEqual(sorted(read - {"TARVO_SENDGRID_URL"}), sorted(documented), "README's tables against the source")
        with open(os.path.join(SOURCE_DIR, "dist", "tarvo.1"), encoding="utf-8") as f:
            page = f.read()
        for name in sorted(read):
            self.assertIn(".B " + name + "\n", page, "the man page's ENVIRONMENT")

    def test_quick_start(self):
        command = block_with("sh", "scripts/run").splitlines()[-1]
        server = serve(self, *tarvo_args(command))
        self.assertIn("Info: Got listener 127.0.0.1:", server.stderr.text())
        visit = Visit(server)
        self.assertEqual(visit.submit().header("Location"), "/?status=1")
        mbox = read(server.path("tarvo.mbox"))
        self.assertIn("\nTo: owner@example.org\n", mbox)
        self.assertIn("Hi there", mbox)
        for name in ("static", "templates"):
            self.assertTrue(os.path.isdir(server.path(name)), name)
        for name in ("csrf.key", "tarvo.mbox"):
            self.assertEqual(os.stat(server.path(name)).st_mode & 0o777, 0o600, name)

    def test_made_csrf_key_is_accepted(self):
        cwd = tempdir(self)
        sh(block_with("sh", "csrf.key"), cwd)
        self.assertEqual(os.stat(os.path.join(cwd, "csrf.key")).st_mode & 0o777, 0o600)
        key = read(os.path.join(cwd, "csrf.key"))
        server = serve(self, cwd=cwd)
        self.assertNotIn("created CSRF key file", server.stderr.text())
        self.assertNotIn(key, server.stderr.text())
        visit = Visit(server)
        self.assertEqual(visit.submit().header("Location"), "/?status=1")


class Limits(unittest.TestCase):
    def test_variable_table_holds_the_defaults_the_binary_has(self):
        rows = {c[0].strip("`"): c[1].strip("`") for c in table_rows(section("Limits against spam"), r"`TARVO_\w+`")}
        self.assertEqual(list(rows), ["TARVO_SUBMIT_LIMIT", "TARVO_CAPTCHA_LIMIT", "TARVO_PAGE_LIMIT",
                                      "TARVO_TRUSTED_PROXIES"])
        self.assertEqual(rows["TARVO_TRUSTED_PROXIES"], "none")
        # The documented defaults, set explicitly, behave as the unset ones: 20 wrong codes, then code 7.
        for env in ({}, {"TARVO_SUBMIT_LIMIT": rows["TARVO_SUBMIT_LIMIT"],
                         "TARVO_CAPTCHA_LIMIT": rows["TARVO_CAPTCHA_LIMIT"]}):
            with self.subTest(env=env):
                server = serve(self, env=env)
                browser = server.client()
                count = rows["TARVO_CAPTCHA_LIMIT"].split("/")[0]
                for _ in range(int(count)):
                    self.assertEqual(Visit(server, browser).submit(solution="0000000").header("Location"),
                                     "/?status=0&r=3#contact")
                self.assertEqual(Visit(server, browser).submit().header("Location"), "/?status=0&r=7#contact")
                server.stderr.wait_for(r"Too many attempts from 127\.0\.0\.1: TARVO_CAPTCHA_LIMIT %s" % re.escape(
                    rows["TARVO_CAPTCHA_LIMIT"]))
                self.assertIn("Your message was not sent: Too many attempts. Please wait a few minutes.",
                              browser.get("/?status=0&r=7").text)


class FakeSendgrid:
    """Answers every POST with 200 and keeps what it got."""

    def __init__(self):
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                fake.requests.append((self.path, dict(self.headers), urllib.parse.parse_qs(body.decode())))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(b'{"message":"success"}')

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Delivery(unittest.TestCase):
    def test_openpgp_export_encrypt_decrypt(self):
        if not shutil.which("gpg"):
            self.skipTest("gpg is not installed")
        home = tempdir(self, "tarvo-gnupg-")
        os.chmod(home, 0o700)
        env = {"GNUPGHOME": home}
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"], env=dict(os.environ, **env),
                        capture_output=True, timeout=30)
        sh("gpg --batch --passphrase '' --quick-gen-key 'Owner <owner@example.org>' default default never", home, env)

        cwd = tempdir(self)
        export, start = block_with("sh", "gpg --armor --export").strip().splitlines()
        sh(export, cwd, env)
        server = serve(self, *tarvo_args(start), cwd=cwd)
        Visit(server).submit(message="A secret for the owner")
        server.stderr.wait_for(r"Visitor #1")
        mbox = read(server.path("tarvo.mbox"))
        self.assertIn("-----BEGIN PGP MESSAGE-----", mbox)
        self.assertNotIn("A secret for the owner", mbox)
        self.assertIn("A secret for the owner", sh(block_with("sh", "gpg --decrypt"), cwd, env))

    def test_sendgrid(self):
        fake = FakeSendgrid()
        self.addCleanup(fake.close)
        key = "SG.docs-test-key"
        command = block_with("sh", "TARVO_SENDGRID_KEY=").strip().replace("$SENDGRID_API_KEY", key)
        self.assertEqual(command_env(command), {"TARVO_SENDGRID_KEY": key})
        server = serve(self, *tarvo_args(command), env={"TARVO_SENDGRID_URL": fake.url, **command_env(command)})
        self.assertEqual(Visit(server).submit().header("Location"), "/?status=1")
        server.stderr.wait_for(r"Sendgrid: Email sent to Owner <owner@example.org>")
        (path, headers, form), = fake.requests
        self.assertEqual(path, "/api/mail.send.json")
        self.assertEqual(headers["Authorization"], "Bearer " + key)
        self.assertEqual(form["to[]"], ["owner@example.org"])
        self.assertNotIn(key, server.stderr.text() + server.stdout.text())
        self.assertFalse(os.path.exists(server.path("tarvo.mbox")))


    def test_smtp_relay(self):
        app_password = "abcd efgh ijkl mnop"
        command = block_with("sh", "TARVO_SMTP=").strip().replace("$APP_PASSWORD", app_password)
        env = command_env(command)
        self.assertEqual(set(env), {"TARVO_SMTP", "TARVO_SMTP_PASSWORD"})
        user = urllib.parse.unquote(urllib.parse.urlsplit(env["TARVO_SMTP"]).username)
        with SmtpRelay(user=user, password=app_password) as relay:
            # The provider's host and port become the local relay's; the rest is as written.
            env["TARVO_SMTP"] = re.sub(r"@[^@]+$", f"@127.0.0.1:{relay.port}", env["TARVO_SMTP"])
            server = serve(self, *tarvo_args(command), env={**env, "TARVO_SMTP_CA": relay.ca_file})
            self.assertEqual(Visit(server).submit().header("Location"), "/?status=1")
            [got] = relay.wait_for(1)
            self.assertEqual(got.login, user)
            self.assertEqual(got.rcpt_tos, [user])
            server.stderr.wait_for(r"SMTP: Email sent to Owner <%s>" % re.escape(user))
            self.assertNotIn(app_password, server.stderr.text() + server.stdout.text())
            self.assertFalse(os.path.exists(server.path("tarvo.mbox")))


class Rotation(unittest.TestCase):
    def test_rotation_by_rename_keeps_every_message_and_line(self):
        logrotate = shutil.which("logrotate") or ("/usr/sbin/logrotate" if os.path.exists("/usr/sbin/logrotate") else None)
        if not logrotate:
            self.skipTest("logrotate is not installed (Debian package logrotate)")
        cwd = tempdir(self)
        port = free_port()
        server = Tarvo("-log", "tarvo.log", cwd=cwd, port=port)
        self.addCleanup(server.stop)
        server.start(wait=False).wait_listening(port)
        # The block as written, but for its directory and whom it signals.
        config = block_with("logrotate", "delaycompress").replace("/var/lib/tarvo/", cwd + "/")
        self.assertNotIn("copytruncate", config)
        config = re.sub(r"systemctl kill --signal=SIGUSR1 \S+ tarvo\.service", f"kill -USR1 {server.proc.pid}", config)
        with open(os.path.join(cwd, "rotate.conf"), "w") as f:
            f.write(config)
        browser = server.client()

        def send(subject):
            # The CAPTCHA's test-hook line is in a log file, not on standard error.
            visit = Visit(server, browser)
            line = r"test-hook: captcha %s (\d+)" % re.escape(visit.captcha_id)
            for _ in range(int(WAIT / 0.05)):
                logs = [server.path(n) for n in ("tarvo.log", "tarvo.log.1") if os.path.exists(server.path(n))]
                m = re.search(line, "".join(read(n) for n in logs))
                if m:
                    break
                threading.Event().wait(0.05)  # polling the log file
            self.assertIsNotNone(m, "no CAPTCHA line in the log file")
            self.assertEqual(visit.submit(solution=m.group(1), subject=subject).header("Location"), "/?status=1")

        send("before rotation")
        r = subprocess.run([logrotate, "-f", "-s", os.path.join(cwd, "state"), os.path.join(cwd, "rotate.conf")],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        send("after rotation")
        self.assertIn(b"Subject: before rotation", read_bytes(server.path("tarvo.mbox.1")))
        mbox = read_bytes(server.path("tarvo.mbox"))
        self.assertTrue(mbox.startswith(b"From "), mbox[:40])
        self.assertIn(b"Subject: after rotation", mbox)
        self.assertNotIn(b"before rotation", mbox)
        self.assertIn("Visitor #1", read(server.path("tarvo.log.1")))
        log = read(server.path("tarvo.log"))
        self.assertIn("Visitor #2", log)
        self.assertNotIn("Visitor #1", log)


class Proxy(unittest.TestCase):
    def test_nginx_example_proxies_with_the_host_header(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not nginx or not shutil.which("openssl"):
            self.skipTest("nginx or openssl is not installed")
        server = serve(self)
        prefix = tempdir(self, "tarvo-nginx-")
        cert, key = os.path.join(prefix, "cert.pem"), os.path.join(prefix, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=contact.example.org", "-keyout", key, "-out", cert], check=True, capture_output=True,
                       timeout=120)
        port = free_port()
        site = block_with("nginx", "proxy_pass http://127.0.0.1:8080")
        for old, new in ((r"listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;"),
                         (r"ssl_certificate     \S+;", f"ssl_certificate {cert};"),
                         (r"ssl_certificate_key \S+;", f"ssl_certificate_key {key};"),
                         (r"127\.0\.0\.1:8080", f"127.0.0.1:{server.port}")):
            site, n = re.subn(old, new, site)
            self.assertEqual(n, 1, f"the nginx example no longer has {old!r}: update this test")
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off;\npid {prefix}/nginx.pid;\nerror_log {prefix}/error.log;\n"
                    f"events {{}}\nhttp {{\naccess_log {prefix}/access.log;\n{site}}}\n")
        base = [nginx, "-p", prefix, "-e", os.path.join(prefix, "error.log"), "-c", conf]
        r = subprocess.run(base + ["-t"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

        proc = subprocess.Popen(base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, WAIT)
        self.addCleanup(proc.send_signal, signal.SIGQUIT)
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
        page = None
        for _ in range(int(WAIT / 0.05)):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
                    with context.wrap_socket(raw, server_hostname="contact.example.org") as tls:
                        tls.sendall(b"GET / HTTP/1.1\r\nHost: contact.example.org\r\nUser-Agent: docs\r\n"
                                    b"Connection: close\r\n\r\n")
                        page = b"".join(iter(lambda: tls.recv(65536), b"")).decode(errors="replace")
                break
            except (ConnectionRefusedError, ssl.SSLError):
                self.assertIsNone(proc.poll(), "nginx exited")
                threading.Event().wait(0.05)  # polling until nginx listens
        self.assertIsNotNone(page, "nginx never listened")
        self.assertTrue(page.startswith("HTTP/1.1 200"), page[:200])
        self.assertIn('<form id="contact-form"', page)
        # tarvo sees the visitor's Host and the proxy's loopback address.
        server.stderr.wait_for(r"Visitor #1: docs 127\.0\.0\.1:\d+ contact\.example\.org /")

    def fleet_example(self):
        """README's fleet as written: Redis, its three instances and nginx in front, on loopback.
        The nginx port, the instances and the shared mailbox."""
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not nginx or not shutil.which("redis-server"):
            self.skipTest("nginx or redis-server is not installed")
        redis = RedisServer().start()
        self.addCleanup(redis.close)
        start = block_with("sh", "TARVO_REDIS=")
        env = dict(re.findall(r"(TARVO_\w+)='?([^' ]+)'?", start))
        self.assertEqual(set(env), {"TARVO_REDIS", "TARVO_MBOX", "TARVO_TRUSTED_PROXIES"}, "the fleet's start command")
        mbox = os.path.join(tempdir(self), "tarvo.mbox")
        # The proxy's address as the instances see it: nginx connects from loopback here.
        env.update(TARVO_REDIS=redis.url, TARVO_MBOX=mbox, TARVO_TRUSTED_PROXIES="127.0.0.1")
        servers = [serve(self, env=env) for _ in range(3)]

        prefix = tempdir(self, "tarvo-nginx-")
        port = free_port()
        site = block_with("nginx", "upstream tarvo")
        site, n = re.subn(r"listen 80;", f"listen 127.0.0.1:{port};", site)
        self.assertEqual(n, 1, "the fleet's nginx example no longer listens on 80: update this test")
        for server in servers:
            site, n = re.subn(r"server 10\.0\.0\.1\d:8080;", f"server 127.0.0.1:{server.port};", site, count=1)
            self.assertEqual(n, 1, "the fleet's nginx example should list three instances")
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off;\npid {prefix}/nginx.pid;\nerror_log {prefix}/error.log;\n"
                    f"events {{}}\nhttp {{\naccess_log {prefix}/access.log;\n{site}}}\n")
        base = [nginx, "-p", prefix, "-e", os.path.join(prefix, "error.log"), "-c", conf]
        proc = subprocess.Popen(base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, WAIT)
        self.addCleanup(proc.send_signal, signal.SIGQUIT)
        for _ in range(int(WAIT / 0.05)):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
                break
            except ConnectionRefusedError:
                self.assertIsNone(proc.poll(), "nginx exited")
                threading.Event().wait(0.05)  # polling until nginx listens
        return port, servers, redis, mbox

    def test_fleet_example_round_robins_over_one_redis(self):
        port, servers, redis, mbox = self.fleet_example()
        browser = Browser(port)
        # Round robin: three page views, one on each instance, all counted for the site.
        for _ in servers:
            self.assertEqual(browser.get("/", headers={"Host": "contact.example.org"}).status, 200)
        for server in servers:
            server.stderr.wait_for(r"Visitor #\d+: ")
            self.assertEqual(len(re.findall(r"Visitor #\d+: ", server.stderr.text())), 1)
        self.assertEqual(redis.command("GET", "tarvo:hits"), "3")
        # The page from one instance, the form to the next.
        page = browser.get("/").text
        captcha = input_value(page, "captchaId")
        maker = self.first_logging(servers, f"test-hook: captcha {captcha} ")
        digits = re.search(r"test-hook: captcha %s (\d+)" % captcha, maker.stderr.text()).group(1)
        r = browser.post(form_action(page), {"email": "visitor@example.org", "subject": "Hello", "message": "Hi",
                                             "tarvo": input_value(page, "tarvo"), "captchaId": captcha,
                                             "captchaSolution": digits})
        self.assertEqual(r.header("Location"), "/?status=1")
        sender = self.first_logging(servers, "SUCCESS-contact")
        self.assertIsNot(sender, maker)
        with open(mbox) as f:
            self.assertEqual(f.read().count("\nSubject: Hello\n"), 1)

    def first_logging(self, servers, text):
        """The first of servers whose log shows text; the log is read in the background."""
        for _ in range(int(WAIT / 0.05)):
            found = next((s for s in servers if text in s.stderr.text()), None)
            if found:
                return found
            threading.Event().wait(0.05)  # polling until the line is read
        self.fail(f"no server logged {text!r}")

    def test_fleet_example_counts_two_clients_apart(self):
        port, servers, _, _ = self.fleet_example()
        # Two visitors from two addresses (loopback has them all); nginx passes each one's on.
        bot, person = Browser(port, source="127.0.0.2"), Browser(port, source="127.0.0.3")

        def submit(browser, right):
            page = browser.get("/", headers={"Host": "contact.example.org"}).text
            captcha = input_value(page, "captchaId")
            maker = self.first_logging(servers, f"test-hook: captcha {captcha} ")
            digits = re.search(r"test-hook: captcha %s (\d+)" % captcha, maker.stderr.text()).group(1)
            return browser.post(form_action(page), {
                "email": "visitor@example.org", "subject": "Hello", "message": "Hi", "tarvo": input_value(page, "tarvo"),
                "captchaId": captcha, "captchaSolution": digits if right else "0" * (len(digits) + 1)},
                headers={"Host": "contact.example.org"}).header("Location")

        limit = int(section("Limits against spam").split("`TARVO_CAPTCHA_LIMIT` | `")[1].split("/")[0])
        for _ in range(limit):
            self.assertEqual(submit(bot, right=False), "/?status=0&r=3#contact")
        self.assertEqual(submit(bot, right=True), "/?status=0&r=7#contact")
        self.first_logging(servers, "Too many attempts from 127.0.0.2: TARVO_CAPTCHA_LIMIT")
        # The bot's failures are its own: the person is served, and named in the log.
        self.assertEqual(submit(person, right=True), "/?status=1")
        self.first_logging(servers, "SUCCESS-contact: tarvo-tests/1 at 127.0.0.3")
        self.assertTrue(all(s.proc.poll() is None for s in servers))
        self.assertEqual(person.get("/", headers={"Host": "contact.example.org"}).status, 200)

    def test_caddy_example(self):
        text = block_with("caddy", "reverse_proxy")
        self.assertRegex(text, r"^contact\.example\.org \{\n\s+reverse_proxy 127\.0\.0\.1:8080\n\}\n$")
        caddy = shutil.which("caddy")
        if not caddy:
            self.skipTest("caddy is not installed: only the example's shape was checked")
        d = tempdir(self)
        with open(os.path.join(d, "Caddyfile"), "w") as f:
            f.write(text)
        r = subprocess.run([caddy, "adapt", "--config", os.path.join(d, "Caddyfile"), "--adapter", "caddyfile"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)


class Page(unittest.TestCase):
    def test_minimal_page_takes_a_message(self):
        cwd = tempdir(self)
        os.mkdir(os.path.join(cwd, "templates"))
        with open(os.path.join(cwd, "templates", "index.html"), "w") as f:
            f.write(block_with("html", '{{define "Index"}}'))
        server = serve(self, cwd=cwd)
        browser = server.client()
        self.assertEqual(Visit(server, browser).submit().header("Location"), "/?status=1")
        self.assertIn("<p>Thanks! Your message was sent.</p>", browser.get("/?status=1").text)

    # One call per function that README lists, with the text it must give.
    CALLS = {
        "and": ('{{and 1 "x"}}', "x"), "or": ('{{or 0 "y"}}', "y"), "not": ("{{not false}}", "true"),
        "len": ('{{len "abc"}}', "3"), "index": ('{{index "abc" 1}}', "98"), "slice": ('{{slice "abcd" 1 3}}', "bc"),
        "print": ('{{print "a" 1}}', "a1"), "printf": ('{{printf "%03d" 7}}', "007"),
        "println": ('{{println "p"}}', "p\n"), "html": ('{{html "<b>"}}', "&lt;b&gt;"),
        "js": ("{{js \"it's\"}}", "it\\&#39;s"), "urlquery": ('{{urlquery "a b&"}}', "a&#43;b%26"),
        "eq": ("{{eq 1 1}}", "true"), "ne": ("{{ne 1 2}}", "true"), "lt": ("{{lt 1 2}}", "true"),
        "le": ("{{le 2 2}}", "true"), "gt": ("{{gt 3 2}}", "true"), "ge": ("{{ge 2 3}}", "false"),
    }

    def test_every_listed_function_exists(self):
        m = re.search(r"and the functions `([^`]+)`", section("Customising the page").replace("\n", " "))
        self.assertIsNotNone(m, "README's list of template functions moved: update this test")
        listed = m.group(1).split()
        missing = [f for f in listed if f not in self.CALLS]
        self.assertEqual(missing, [], "add an example call for these functions to Page.CALLS")
        cwd = tempdir(self)
        os.mkdir(os.path.join(cwd, "templates"))
        body = "".join(f"[{name}:{self.CALLS[name][0]}]" for name in listed)
        with open(os.path.join(cwd, "templates", "index.html"), "w") as f:
            f.write(body)
        page = serve(self, cwd=cwd).client().get("/").text
        for name in listed:
            with self.subTest(function=name):
                self.assertIn(f"[{name}:{self.CALLS[name][1]}]", page)


class Install(unittest.TestCase):
    def test_install_block_names_installed_files(self):
        destdir = os.environ.get("TARVO_DESTDIR")
        block = block_with("sh", "cmake --install")
        self.assertIn("cmake --preset release && cmake --build --preset release", block)
        self.assertIn("systemctl daemon-reload && sudo systemctl enable --now tarvo", block)
        m = re.search(r"install -D -m 0600 (\S+) /etc/tarvo/tarvo.env", block)
        self.assertIsNotNone(m, "the install block's env file line changed: update this test")
        self.assertTrue(os.path.isfile(destdir + m.group(1)), f"{m.group(1)} is not installed")
        unit = read(destdir + "/usr/local/lib/systemd/system/tarvo.service")
        self.assertIn("EnvironmentFile=-/etc/tarvo/tarvo.env", unit)



class Development(unittest.TestCase):
    def test_presets_table_is_the_configure_presets(self):
        with open(os.path.join(SOURCE_DIR, "CMakePresets.json"), encoding="utf-8") as f:
            presets = [p["name"] for p in json.load(f)["configurePresets"]]
        rows = [c[0].strip("`") for c in table_rows(section("Development"))]
        self.assertEqual(sorted(rows), sorted(presets))

    def test_named_files_and_scripts_exist(self):
        text = section("Development")
        names = set(re.findall(r"`((?:src|scripts|fuzz|bench|cmake|templates)/[\w./]*\w)", text))
        names |= set(re.findall(r"\]\(([\w./]+)\)", text))
        self.assertIn("fuzz/run", names)
        for name in sorted(names):
            with self.subTest(name=name):
                self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, name)), f"{name} is not in the tree")

    def test_tsan_run_is_the_label_scripts_test_runs(self):
        self.assertIn("ctest --preset tsan -j \"$(nproc)\" -L tsan", read(os.path.join(SOURCE_DIR, "scripts", "test")))
        self.assertIn("ctest --preset tsan -L tsan", section("Development"))


if __name__ == "__main__":
    unittest.main()
