"""Every message of README's troubleshooting table, produced by the binary.

Each row's backticked texts must all appear in the output of the situation its recipe sets
up; "…" and "<name>" in README stand for any text. A row without a recipe, or a recipe
without a row, fails with the name to add or remove."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ["TARVO_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "blackbox"))
from harness import BINARY, WAIT, Tarvo, Visit  # noqa: E402
from redis_server import RedisServer  # noqa: E402
from smtp_relay import SmtpRelay  # noqa: E402

with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as _f:
    README = _f.read()


def rows():
    m = re.search(r"^## Troubleshooting\n(.*?)(?=^## |\Z)", README, re.M | re.S)
    if not m:
        raise AssertionError("README has no '## Troubleshooting' section")
    found = {}
    for line in m.group(1).splitlines():
        if line.startswith("| `"):
            first = line.strip("|").split(" | ")[0]
            messages = re.findall(r"`([^`]+)`", first)
            found[messages[0]] = messages
    return found


def pattern(message):
    parts = re.split(r"(…|<[a-z]+>)", message)
    return "".join(".*?" if p == "…" else r"\S+?" if p.startswith("<") else re.escape(p) for p in parts)


class Run:
    """A start-up that is expected to fail: output and exit status."""

    def __init__(self, test, args=(), env=None, prepare=None, shell_prefix=None):
        self.cwd = tempfile.mkdtemp(prefix="tarvo-trouble-")
        test.addCleanup(shutil.rmtree, self.cwd, True)
        if prepare:
            prepare(self.cwd)
        command = [BINARY, *args]
        if shell_prefix:
            command = ["sh", "-c", shell_prefix + ' && exec "$@"', "sh", *command]
        r = subprocess.run(command, cwd=self.cwd, env=dict(os.environ, **(env or {})),
                           capture_output=True, text=True, timeout=60)
        self.status, self.output = r.returncode, r.stdout + r.stderr


def write(name, data=b""):
    def prepare(cwd):
        with open(os.path.join(cwd, name), "wb") as f:
            f.write(data)
    return prepare


def directory(name):
    return lambda cwd: os.mkdir(os.path.join(cwd, name))


LOCAL = ["-bind", "127.0.0.1", "-port", "0"]


class Troubleshooting(unittest.TestCase):
    def fails(self, status=1, **kw):
        run = Run(self, **kw)
        self.assertEqual(run.status, status, run.output)
        return run.output

    def recipes(self):
        return {
            "flag provided but not defined: -x": lambda: self.fails(2, args=["-x"]),
            "flag needs an argument: -mbox": lambda: self.fails(2, args=["-mbox"]),
            'invalid boolean value "yes" for -debug: parse error': lambda: self.fails(2, args=["-debug=yes"]),
            'time: invalid duration "…"': lambda: self.fails(env={"TARVO_REFRESH": "soon"}),
            "TARVO_REFRESH must be positive: …": lambda: self.fails(env={"TARVO_REFRESH": "0s"}),
            "TARVO_REFRESH must be at least 1s: …": lambda: self.fails(env={"TARVO_REFRESH": "500ms"}),
            "<name> must be a positive duration: …": lambda: self.fails(env={"TARVO_IDLE_TIMEOUT": "0s"}),
            "<name> must be at least 100ms: …": lambda: self.fails(env={"TARVO_SEND_TIMEOUT": "10ms"}),
            "<name> needs a window of at least 1s: …": lambda: self.fails(env={"TARVO_CAPTCHA_LIMIT": "3/100ms"}),
            "TARVO_TRUSTED_PROXIES must not trust every address: …":
                lambda: self.fails(env={"TARVO_TRUSTED_PROXIES": "::/0"}),
            "TARVO_SUBMIT_LIMIT must be COUNT/DURATION (as 30/10m) or off: …":
                lambda: self.fails(env={"TARVO_SUBMIT_LIMIT": "30 per 10m"}),
            "TARVO_BODY_MIN_RATE must be bytes a second (as 1024) or off: …":
                lambda: self.fails(env={"TARVO_BODY_MIN_RATE": "1k"}),
            'TARVO_TRUSTED_PROXIES: not an address or CIDR range: "…"':
                lambda: self.fails(env={"TARVO_TRUSTED_PROXIES": "proxy.example.org"}),
            "open /path/key.asc: no such file or directory": lambda: self.fails(args=["-gpg", "/path/key.asc"]),
            "read …/key.asc: file is larger than 1 MiB":
                lambda: self.fails(args=["-gpg", "key.asc"], prepare=write("key.asc", b"x" * (1024 * 1024 + 1))),
            "-gpg key.asc: cannot encrypt to it: …":
                lambda: self.fails(args=["-gpg", "key.asc"], prepare=write("key.asc", b"not a key\n")),
            'CSRF key file csrf.key must hold 88 characters of standard base64 ending in "=="':
                lambda: self.fails(prepare=write("csrf.key", b"short\n")),
            "CSRF key file csrf.key: …": lambda: self.fails(prepare=directory("csrf.key")),
            # A working directory that is gone cannot be written either.
            "open csrf.key: …": lambda: self.fails(shell_prefix='rmdir "$PWD"'),
            "error opening file: open tarvo.mbox: …": lambda: self.fails(args=LOCAL, prepare=directory("tarvo.mbox")),
            "error opening file: open <log>: …":
                lambda: self.fails(args=[*LOCAL, "-log", "logs"], prepare=directory("logs")),
            "listen tcp 0.0.0.0:8080: bind: address already in use": self.port_in_use,
            "listen tcp: address ::1:8080: too many colons in address": lambda: self.fails(args=["-bind", "::1"]),
            "listen tcp 0.0.0.0:80: bind: permission denied": self.privileged_port,
            "listen tcp 192.0.2.1:8080: bind: cannot assign requested address":
                lambda: self.fails(args=["-bind", "192.0.2.1"]),
            "listen tcp: lookup example.invalid: no such host": lambda: self.fails(args=["-bind", "example.invalid"]),
            "listen tcp: lookup tcp/web: unknown port": lambda: self.fails(args=["-port", "web"]),
            "Almost fatal": self.broken_page,
            "TARVO_REDIS must be redis://[:password@]host[:port][/db] or unix://[:password@]/path/to/socket[?db=N]: …":
                lambda: self.fails(env={"TARVO_REDIS": "cache:6379"}),
            'CSRF key in Redis (tarvo:csrf-key) must hold 88 characters of standard base64 ending in "=="':
                self.bad_shared_key,
            "Redis at …: unavailable: …": self.redis_away,
            "Redis at …: refused: …": self.redis_refusing,
            "TARVO_SMTP must be smtp://[user[:password]@]host[:port] or smtps://[user[:password]@]host[:port] (…): …":
                lambda: self.fails(env={"TARVO_SMTP": "relay.example.org:587"}),
            "TARVO_SMTP cannot be used with a SendGrid key (-sg or TARVO_SENDGRID_KEY): set one of them":
                lambda: self.fails(args=["-sg", "SG.key"], env={"TARVO_SMTP": "smtp://relay.example.org"}),
            "TARVO_SMTP_FROM must be an address (as form@example.org): …":
                lambda: self.fails(env={"TARVO_SMTP": "smtp://relay.example.org", "TARVO_SMTP_FROM": "contact form"}),
            "TARVO_SMTP_CA must be a PEM file of CA certificates: …":
                lambda: self.fails(env={"TARVO_SMTP": "smtp://relay.example.org", "TARVO_SMTP_CA": "ca.pem"},
                                   prepare=write("ca.pem", b"not a certificate\n")),
            "SMTP Error: 535 …": self.relay_refuses_login,
            "TARVO_METRICS must be host:port: …": lambda: self.fails(env={"TARVO_METRICS": "9100"}),
            "TARVO_CAPTCHA_MAX must be a whole number from 1: …":
                lambda: self.fails(env={"TARVO_CAPTCHA_MAX": "1e6"}),
            "Warning: Redis at … has maxmemory-policy …": self.redis_evicts,
            "TARVO_METRICS: listen tcp …: bind: address already in use": self.metrics_port_in_use,
        }

    def relay_refuses_login(self):
        with SmtpRelay() as relay:
            with Tarvo(env=relay.env(TARVO_SMTP_PASSWORD="not-the-password")) as server:
                self.assertEqual(Visit(server).submit().header("Location"), "/?status=0&r=5#contact")
                server.stderr.wait_for(r"FAILURE-contact: ", WAIT)
                return server.stderr.text()

    def metrics_port_in_use(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            return self.fails(args=LOCAL, env={"TARVO_METRICS": "127.0.0.1:%d" % s.getsockname()[1]})

    def bad_shared_key(self):
        with RedisServer() as redis:
            redis.command("SET", "tarvo:csrf-key", "short")
            return self.fails(args=LOCAL, env={"TARVO_REDIS": redis.url})

    def redis_away(self):
        cwd = tempfile.mkdtemp(prefix="tarvo-trouble-")
        self.addCleanup(shutil.rmtree, cwd, True)
        write("csrf.key", b"A" * 86 + b"==\n")(cwd)
        with socket.socket() as s:  # a port where nothing listens
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with Tarvo(cwd=cwd, env={"TARVO_REDIS": f"redis://127.0.0.1:{port}"}) as server:
            server.stderr.wait_for(r"Redis at .*: unavailable: ", WAIT)
            self.assertEqual(server.client().get("/").status, 503)
            return server.stderr.text()

    def redis_refusing(self):
        redis = RedisServer("--requirepass", "right").start()
        self.addCleanup(redis.close)
        return self.fails(env={"TARVO_REDIS": f"redis://:wrong@127.0.0.1:{redis.port}"})

    def redis_evicts(self):
        with RedisServer("--maxmemory-policy", "allkeys-lru") as redis, \
                Tarvo(env={"TARVO_REDIS": redis.url}) as server:
            server.stderr.wait_for(r"Warning: Redis at .* has maxmemory-policy ", WAIT)
            self.assertEqual(server.client().get("/").status, 200)
            return server.stderr.text()

    def port_in_use(self):
        with socket.socket() as s:
            s.bind(("0.0.0.0", 0))
            s.listen()
            port = str(s.getsockname()[1])
            return self.fails(args=["-port", port]).replace(":" + port + ":", ":8080:")

    def privileged_port(self):
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 80:
                self.skipTest("this machine lets anybody listen on port 80")
        if os.geteuid() != 0:
            return self.fails(args=["-port", "80"])
        if not shutil.which("setpriv"):
            self.skipTest("running as root and setpriv is missing: cannot try port 80 unprivileged")
        cwd = tempfile.mkdtemp(prefix="tarvo-trouble-")
        self.addCleanup(shutil.rmtree, cwd, True)
        os.chown(cwd, 65534, 65534)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BINARY, "-port", "80"],
                           cwd=cwd, capture_output=True, text=True, timeout=60)
        if "Permission denied" in r.stderr and "listen" not in r.stderr:
            self.skipTest("the unprivileged user cannot run the binary here: " + r.stderr)
        self.assertEqual(r.returncode, 1, r.stderr)
        return r.stderr

    def broken_page(self):
        cwd = tempfile.mkdtemp(prefix="tarvo-trouble-")
        self.addCleanup(shutil.rmtree, cwd, True)
        os.mkdir(os.path.join(cwd, "templates"))
        write(os.path.join("templates", "index.html"), b"{{if}")(cwd)
        with Tarvo(cwd=cwd) as server:
            self.assertIn("technical difficulties", server.client().get("/").text)
            server.stderr.wait_for("Almost fatal\n.*\n", WAIT)
            return server.stderr.text()

    def test_every_row_is_what_the_binary_says(self):
        table, recipes = rows(), self.recipes()
        self.assertEqual(sorted(set(table) - set(recipes)), [],
                         "README rows without a recipe: add one to Troubleshooting.recipes")
        self.assertEqual(sorted(set(recipes) - set(table)), [],
                         "recipes without a README row: README lost these rows, or the recipe is stale")
        for first, messages in table.items():
            with self.subTest(message=first):
                output = recipes[first]()
                for message in messages:
                    self.assertRegex(output, pattern(message), f"README's {message!r} is not what the binary says")


if __name__ == "__main__":
    unittest.main()
