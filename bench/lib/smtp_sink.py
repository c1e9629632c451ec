"""A local SMTP relay for the submission benchmark: aiosmtpd with STARTTLS and AUTH, as a
mail provider's submission port asks, that accepts and counts every message.

    python3 smtp_sink.py PORT DIR    # DIR gets relay.pem (the CA to trust) and, at SIGTERM, count
"""

import os
import signal
import ssl
import subprocess
import sys
import threading

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult
except ImportError:
    # Debian's python3-aiosmtpd, read by an interpreter installed beside the system's.
    sys.path.append("/usr/lib/python3/dist-packages")
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

USER, PASSWORD = "bench", "bench-pass"


class Sink:
    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
        return "250 2.0.0 Ok: queued"


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    cert, key = os.path.join(directory, "relay.pem"), os.path.join(directory, "relay.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=bench relay", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    sink = Sink()

    def authenticate(server, session, envelope, mechanism, data):
        return AuthResult(success=data.login.decode() == USER and data.password.decode() == PASSWORD, handled=False)

    controller = Controller(sink, hostname="127.0.0.1", port=port, tls_context=context, require_starttls=True,
                            auth_required=True, auth_require_tls=True, authenticator=authenticate)
    controller.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    print("ready", flush=True)
    done.wait()
    controller.stop()
    with open(os.path.join(directory, "count"), "w") as f:
        f.write(str(sink.count))


if __name__ == "__main__":
    main()
