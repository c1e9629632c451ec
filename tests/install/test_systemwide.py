"""The installed binary, started from an empty working directory, uses the system-wide
templates and static files and writes neither into its working directory.

The server looks for them at the fixed path /usr/local/share/tarvo/, so this test copies
the DESTDIR's share/tarvo there, but only when that directory does not exist yet (it never
touches a real installation), and removes it afterwards. ctest runs it alone (RUN_SERIAL):
other tests expect no system-wide copy."""

import os
import shutil
import sys
import tempfile
import unittest

DESTDIR = os.environ["TARVO_DESTDIR"]
PREFIX = os.environ["TARVO_PREFIX"]
sys.path.insert(0, os.path.join(os.environ["TARVO_SOURCE_DIR"], "tests", "blackbox"))
from harness import Tarvo  # noqa: E402

SYSTEM_SHARE = "/usr/local/share/tarvo"


class SystemWide(unittest.TestCase):
    def setUp(self):
        if PREFIX != "/usr/local":
            self.skipTest(f"installed under {PREFIX}, not where the server looks")
        if os.path.lexists(SYSTEM_SHARE):
            self.skipTest(f"{SYSTEM_SHARE} already exists; this test never replaces a real installation")
        parent = os.path.dirname(SYSTEM_SHARE)
        if not os.access(parent if os.path.isdir(parent) else "/usr/local", os.W_OK):
            self.skipTest(f"cannot create {SYSTEM_SHARE} (run as root, as in CI, to include this test)")
        shutil.copytree(os.path.join(DESTDIR + PREFIX, "share", "tarvo"), SYSTEM_SHARE)
        self.addCleanup(shutil.rmtree, SYSTEM_SHARE, True)

    def test_empty_working_directory_uses_the_installed_files(self):
        cwd = tempfile.mkdtemp(prefix="tarvo-systemwide-")
        self.addCleanup(shutil.rmtree, cwd, True)
        with Tarvo(cwd=cwd, debug=True) as server:
            log = server.stderr.text()
            self.assertIn("Using /usr/local/share/tarvo/templates directory", log)
            self.assertIn("tarvo templates dir: /usr/local/share/tarvo/templates/", log)
            self.assertIn("css/js/img dir: /usr/local/share/tarvo/static/", log)
            self.assertNotIn("No staticDir. Creating one.", log)

            browser = server.client()
            page = browser.get("/")
            self.assertEqual(page.status, 200)
            self.assertIn('<form id="contact-form" method="POST" action="/', page.text)
            icon = browser.get("/favicon.ico")
            self.assertEqual(icon.status, 200)
            with open(os.path.join(SYSTEM_SHARE, "static", "favicon.ico"), "rb") as f:
                self.assertEqual(icon.body, f.read())

            # csrf.key and the mailbox always belong to the working directory; nothing else does.
            self.assertEqual(sorted(os.listdir(cwd)), ["csrf.key", "tarvo.mbox"])


if __name__ == "__main__":
    unittest.main()
