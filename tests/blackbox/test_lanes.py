"""Page views and pictures never wait behind submissions, whose handlers may wait long on outside calls."""

import os
import threading
import unittest

from fake_sendgrid import FakeSendgrid
from harness import UNLIMITED, Tarvo, Visit
from redis_server import RedisServer

ONE_CPU = min(os.sched_getaffinity(0))


def on_one_cpu():
    # One usable CPU gives the submissions' pool its smallest size, 16 workers.
    os.sched_setaffinity(0, {ONE_CPU})


class PageViewsBesideSubmissions(unittest.TestCase):
    def test_with_redis_pages_are_served_while_every_submission_worker_waits(self):
        redis = RedisServer().start()
        self.addCleanup(redis.close)
        with FakeSendgrid(delay=3600) as sendgrid:  # holds every answer until it closes
            env = dict(UNLIMITED, TARVO_PAGE_LIMIT="off", TARVO_REDIS=redis.url, TARVO_SENDGRID_URL=sendgrid.url)
            server = Tarvo("-sg", "SG.test-key", env=env, preexec_fn=on_one_cpu).start()
            self.addCleanup(server.stop)
            visits = [Visit(server) for _ in range(24)]
            solutions = [v.solution() for v in visits]
            answered = threading.Event()

            def submit(visit, solution):
                try:
                    visit.submit(solution=solution)
                except OSError:
                    pass  # the server was stopped first
                answered.set()

            for visit, solution in zip(visits, solutions):
                threading.Thread(target=submit, args=(visit, solution), daemon=True).start()
            # Every submission worker waits on SendGrid, and more submissions wait for a worker.
            sendgrid.wait_for(16)

            page = Visit(server)
            self.assertEqual(page.browser.get(f"/captcha/{page.captcha_id}.png").status, 200)
            self.assertFalse(answered.is_set(), "a page view waited until a submission gave up on SendGrid")


if __name__ == "__main__":
    unittest.main()
