"""A real SMTP relay for the tests: aiosmtpd on a free loopback port, offering STARTTLS with a
certificate made here (pass ca_file as TARVO_SMTP_CA) and AUTH PLAIN and LOGIN after it."""

import logging
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import warnings

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult
except ImportError:
    # Debian's python3-aiosmtpd, read by an interpreter installed beside the system's.
    sys.path.append("/usr/lib/python3/dist-packages")
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

from harness import WAIT, free_port

# aiosmtpd's own notes (a client that refused our certificate, its own deprecations) are not the test's.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)
warnings.filterwarnings("ignore", message="Session.login_data is deprecated")


class Received:
    def __init__(self, mail_from, rcpt_tos, content, tls, login):
        self.mail_from = mail_from
        self.rcpt_tos = rcpt_tos
        self.content = content  # the message's bytes as the relay got them
        self.tls = tls  # whether STARTTLS was in force
        self.login = login  # the user that logged in


def make_certificate(directory, host="127.0.0.1"):
    """A self-signed certificate for host and localhost: (certificate, key) paths."""
    cert, key = os.path.join(directory, "relay.pem"), os.path.join(directory, "relay.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=tarvo test relay",
                    "-addext", f"subjectAltName=IP:{host},DNS:localhost"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class SmtpRelay:
    """Use as a context manager. answers: replies to DATA, one per message in turn ("451 …",
    "550 …"); once they are used up every message is accepted with 250."""

    def __init__(self, user="form", password="app-pass-7d1c", answers=()):
        self.user = user
        self.password = password
        self.answers = list(answers)
        self.messages = []
        self.refused = 0  # messages answered with one of the answers
        self.logins = []  # (user, succeeded) for every AUTH
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self.dir = tempfile.mkdtemp(prefix="tarvo-relay-")
        self.ca_file, key = make_certificate(self.dir)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.ca_file, key)
        self.port = free_port()
        self._controller = Controller(self, hostname="127.0.0.1", port=self.port, tls_context=context,
                                      require_starttls=True, auth_required=True, auth_require_tls=True,
                                      authenticator=self._authenticate, server_hostname="relay.test")

    def url(self, user=None, password=None):
        user = self.user if user is None else user
        userinfo = user + (":" + password if password else "") + "@" if user else ""
        return f"smtp://{userinfo}127.0.0.1:{self.port}"

    def env(self, **extra):
        """The variables for a tarvo that sends through this relay, the password apart from the URL."""
        return {"TARVO_SMTP": self.url(), "TARVO_SMTP_PASSWORD": self.password, "TARVO_SMTP_CA": self.ca_file,
                **extra}

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode()
        ok = login == self.user and auth_data.password.decode() == self.password
        with self._lock:
            self.logins.append((login, ok))
        return AuthResult(success=ok, handled=False, auth_data=login if ok else None)

    async def handle_DATA(self, server, session, envelope):
        with self._lock:
            if self.answers:
                self.refused += 1
                self._arrived.notify_all()
                return self.answers.pop(0)
            self.messages.append(Received(envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content
                                          or envelope.content, session.ssl is not None, session.auth_data))
            self._arrived.notify_all()
        return "250 2.0.0 Ok: queued"

    def wait_for(self, count, timeout=WAIT):
        """The first count accepted messages, waiting for them to arrive."""
        with self._lock:
            if not self._arrived.wait_for(lambda: len(self.messages) >= count, timeout):
                raise AssertionError(f"the relay got {len(self.messages)} messages, not {count}")
            return list(self.messages)

    def wait_refused(self, count, timeout=WAIT):
        with self._lock:
            if not self._arrived.wait_for(lambda: self.refused >= count, timeout):
                raise AssertionError(f"the relay refused {self.refused} messages, not {count}")

    def start(self):
        self._controller.start()
        return self

    def stop(self):
        self._controller.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
