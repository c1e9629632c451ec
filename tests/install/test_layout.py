"""What `cmake --install` puts into a DESTDIR: the program, its default files, the manual
page, the systemd unit and the example environment file."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

DESTDIR = os.environ["TARVO_DESTDIR"]
PREFIX = os.environ["TARVO_PREFIX"]
SOURCE_DIR = os.environ["TARVO_SOURCE_DIR"]
BUILD_DIR = os.environ["TARVO_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "blackbox"))
from harness import Tarvo, free_port  # noqa: E402

ROOT = DESTDIR + PREFIX
BINARY = os.path.join(ROOT, "bin", "tarvo")
UNIT = os.path.join(ROOT, "lib", "systemd", "system", "tarvo.service")
ENV_EXAMPLE = os.path.join(ROOT, "share", "tarvo", "examples", "tarvo.env")
MANPAGE = os.path.join(ROOT, "share", "man", "man1", "tarvo.1")
SHARE = os.path.join(ROOT, "share", "tarvo")
SYSTEM_SHARE = "/usr/local/share/tarvo"

VARIABLES = ["TARVO_PORT", "TARVO_BIND", "TARVO_REFRESH", "TARVO_MBOX", "TARVO_LOG", "TARVO_GPG",
             "TARVO_SUBMIT_LIMIT", "TARVO_CAPTCHA_LIMIT", "TARVO_PAGE_LIMIT", "TARVO_CAPTCHA_MAX", "TARVO_TRUSTED_PROXIES",
             "TARVO_SECURE_COOKIE",
             "TARVO_HEADER_TIMEOUT", "TARVO_BODY_TIMEOUT", "TARVO_IDLE_TIMEOUT", "TARVO_SEND_TIMEOUT",
             "TARVO_STOP_TIMEOUT",
             "TARVO_SENDGRID_KEY", "TARVO_REDIS", "TARVO_METRICS",
             "TARVO_SMTP", "TARVO_SMTP_PASSWORD", "TARVO_SMTP_FROM", "TARVO_SMTP_CA", "TARVO_OUTBOX",
             "TARVO_BODY_MIN_RATE"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def unit_settings(text):
    """The unit's assignments as (section, key) -> list of values, in order."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key), []).append(value)
    return settings


class Layout(unittest.TestCase):
    def test_every_installed_file_is_in_place(self):
        expected = {
            "bin/tarvo": 0o755,
            "share/tarvo/static/favicon.ico": 0o644,
            "share/tarvo/static/favicon.ico.gif": 0o644,
            "share/tarvo/templates/index.html": 0o644,
            "share/tarvo/templates/form.html": 0o644,
            "share/tarvo/templates/error.html": 0o644,
            "share/man/man1/tarvo.1": 0o644,
            "lib/systemd/system/tarvo.service": 0o644,
            "lib/sysusers.d/tarvo.conf": 0o644,
            "share/tarvo/examples/tarvo.env": 0o644,
        }
        found = set()
        for dirpath, _, names in os.walk(DESTDIR):
            for name in names:
                found.add(os.path.relpath(os.path.join(dirpath, name), ROOT))
        self.assertEqual(found, set(expected), "installed files differ from the expected layout")
        for rel, mode in expected.items():
            with self.subTest(file=rel):
                info = os.stat(os.path.join(ROOT, rel))
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual(stat.S_IMODE(info.st_mode), mode)

    def test_installed_defaults_are_the_built_in_ones(self):
        # The binary writes its built-in copies into an empty directory when it finds no
        # system-wide one; those must be byte for byte what was installed.
        if os.path.exists(SYSTEM_SHARE):
            self.skipTest(f"{SYSTEM_SHARE} exists: the binary would use it and write nothing to compare")
        with Tarvo(debug=True) as server:
            for sub, names in (("static", ["favicon.ico", "favicon.ico.gif"]),
                               ("templates", ["index.html", "form.html", "error.html"])):
                for name in names:
                    with self.subTest(file=f"{sub}/{name}"):
                        with open(server.path(sub, name), "rb") as a, open(os.path.join(SHARE, sub, name), "rb") as b:
                            self.assertEqual(a.read(), b.read())

    def test_installed_index_renders(self):
        # The installed page is the one visitors see when the working directory has none.
        cwd = tempfile.mkdtemp(prefix="tarvo-install-")
        self.addCleanup(shutil.rmtree, cwd, True)
        shutil.copytree(os.path.join(SHARE, "templates"), os.path.join(cwd, "templates"))
        with Tarvo(cwd=cwd) as server:
            page = server.client().get("/")
            self.assertEqual(page.status, 200)
            self.assertIn('<form id="contact-form" method="POST" action="/', page.text)
            self.assertIn("Using ./templates/ directory", server.stderr.text())


class Unit(unittest.TestCase):
    def setUp(self):
        self.text = read(UNIT)
        self.settings = unit_settings(self.text)

    def value(self, key, section="Service"):
        values = self.settings.get((section, key))
        self.assertIsNotNone(values, f"{key}= missing from [{section}]")
        return values[-1]

    def test_runs_the_installed_binary_in_its_state_directory(self):
        self.assertEqual(self.value("ExecStart").split()[0], PREFIX + "/bin/tarvo")
        self.assertEqual(self.value("StateDirectory"), "tarvo")
        self.assertEqual(self.value("WorkingDirectory"), "/var/lib/tarvo")
        # A user of its own, whose group may read the mailbox; the user comes from sysusers.d.
        self.assertEqual((self.value("User"), self.value("Group")), ("tarvo", "tarvo"))
        self.assertEqual(self.value("StateDirectoryMode"), "0750")
        self.assertRegex(read(os.path.join(ROOT, "lib", "sysusers.d", "tarvo.conf")), r"(?m)^u tarvo - .* /var/lib/tarvo$")
        # Every stop exits 0, so only Restart=always brings it back.
        self.assertEqual(self.value("Restart"), "always")
        self.assertEqual(self.value("EnvironmentFile"), "-/etc/tarvo/tarvo.env")
        self.assertEqual(self.value("WantedBy", "Install"), "multi-user.target")

    def test_sandboxing(self):
        for key, value in {"ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
                           "NoNewPrivileges": "yes", "PrivateDevices": "yes", "CapabilityBoundingSet": "",
                           "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX"}.items():
            with self.subTest(key=key):
                self.assertEqual(self.value(key), value)

    def test_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        # verify insists that ExecStart= names an executable: point it into the DESTDIR.
        tmp = tempfile.mkdtemp(prefix="tarvo-unit-")
        self.addCleanup(shutil.rmtree, tmp, True)
        copy = os.path.join(tmp, "tarvo.service")
        with open(copy, "w") as f:
            f.write(re.sub(r"^ExecStart=\S+", "ExecStart=" + BINARY, self.text, flags=re.M))
        r = subprocess.run([analyze, "verify", "--man=no", copy], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("tarvo.service", r.stdout + r.stderr, "systemd-analyze complained")

    def test_systemd_analyze_security_rates_it_ok(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        r = subprocess.run([analyze, "security", "--offline=true", "--no-pager", UNIT], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = re.search(r"Overall exposure level for tarvo\.service: ([\d.]+) (\w+)", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertEqual(m.group(2), "OK", r.stdout)

    def test_exec_start_follows_the_install_prefix(self):
        # cmake --install --prefix other than the configured one: the unit names the binary there.
        tmp = tempfile.mkdtemp(prefix="tarvo-prefix-")
        self.addCleanup(shutil.rmtree, tmp, True)
        r = subprocess.run([os.environ["CMAKE_COMMAND"], "--install", BUILD_DIR, "--prefix", "/opt/tarvo"],
                           env=dict(os.environ, DESTDIR=tmp), capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("/usr/local/share/tarvo/ only", r.stderr.replace("\n", " "))
        unit = unit_settings(read(os.path.join(tmp, "opt", "tarvo", "lib", "systemd", "system", "tarvo.service")))
        self.assertEqual(unit[("Service", "ExecStart")][-1].split()[0], "/opt/tarvo/bin/tarvo")


class EnvironmentExample(unittest.TestCase):
    def test_names_the_variables_and_the_unit_flags(self):
        names = set(re.findall(r"^#?(TARVO_[A-Z_]+)=", read(ENV_EXAMPLE), re.M))
        self.assertEqual(names, set(VARIABLES) | {"TARVO_FLAGS"})
        self.assertIn("$TARVO_FLAGS", read(UNIT))
        # Behind the proxy the README asks for, on this host only.
        self.assertRegex(read(ENV_EXAMPLE), r"(?m)^TARVO_BIND=127\.0\.0\.1$")

    def test_example_flags_start_the_server(self):
        m = re.search(r"^#?TARVO_FLAGS=(.*)$", read(ENV_EXAMPLE), re.M)
        flags = m.group(1).split()  # as the unit splits them: at blanks
        port = free_port()
        server = Tarvo(*flags, port=port)
        self.addCleanup(server.stop)
        server.start(wait=False).wait_listening(port)  # -quiet hides the listener line
        self.assertEqual(server.client().get("/").status, 200)


class ManualPage(unittest.TestCase):
    def setUp(self):
        self.text = read(MANPAGE)

    def section(self, name):
        m = re.search(r'^\.SH "?%s"?\n(.*?)(?=^\.SH |\Z)' % re.escape(name), self.text, re.M | re.S)
        self.assertIsNotNone(m, f"no section {name} in the manual page")
        return m.group(1)

    def test_conventional_sections(self):
        for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "SIGNALS",
                     "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
            with self.subTest(section=name):
                self.section(name)

    def test_options_are_the_binarys_flags(self):
        usage = subprocess.run([BINARY, "-h"], capture_output=True, text=True, timeout=20).stderr
        flags = set(re.findall(r"^  -(\w+)", usage, re.M))
        self.assertEqual(len(flags), 11, usage)
        documented = set(re.findall(r"^\.BI? \\-(\w+)", self.section("OPTIONS"), re.M)) - {"h"}
        self.assertEqual(documented, flags)

    def test_environment_lists_the_variables(self):
        documented = set(re.findall(r"^\.B (TARVO_\w+)", self.section("ENVIRONMENT"), re.M))
        self.assertEqual(documented, set(VARIABLES) | {"TARVO_SENDGRID_URL"})

    def test_formats_without_warnings(self):
        groff = shutil.which("groff")
        if not groff:
            self.skipTest("groff is not installed")
        r = subprocess.run([groff, "-man", "-ww", "-z", MANPAGE], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
