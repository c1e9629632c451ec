"""A local SMTP relay for the submission scenarios: aiosmtpd on a free loopback port, plain
(no STARTTLS, no AUTH: tarvo speaks plain SMTP to a loopback relay that offers nothing more),
counting what it accepts."""

import sys
import threading

try:
    from aiosmtpd.controller import Controller
except ImportError:
    # Debian's python3-aiosmtpd, read by an interpreter installed beside the system's.
    sys.path.append("/usr/lib/python3/dist-packages")
    from aiosmtpd.controller import Controller

import tarvobench as tb


class SinkRelay:
    """Use as a context manager; url goes into TARVO_SMTP."""

    def __init__(self):
        self.accepted = 0
        self._lock = threading.Lock()
        self.port = tb.free_port()
        self.url = f"smtp://127.0.0.1:{self.port}"
        self._controller = Controller(self, hostname="127.0.0.1", port=self.port)

    async def handle_DATA(self, server, session, envelope):
        with self._lock:
            self.accepted += 1
        return "250 2.0.0 Ok: queued"

    def count(self):
        with self._lock:
            return self.accepted

    def __enter__(self):
        self._controller.start()
        return self

    def __exit__(self, *exc):
        self._controller.stop()
