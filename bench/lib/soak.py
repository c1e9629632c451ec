"""bench/soak: a long mixed load on one tarvo (test-hooks build), RSS over time and error counts.

Load: wrk makes page views at a steady rate (a delay per connection), and visitor threads
each view the page, fetch its CAPTCHA picture, now and then its sound, and submit every
few visits (solved from the test-hook log line)."""

import argparse
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarvobench as tb  # noqa: E402

LIB = os.path.dirname(os.path.abspath(__file__))
CAPTCHA_LIFE = 600  # seconds a CAPTCHA stays in the store


class Visitors(tb.Workers):
    def __init__(self, port, captchas, threads):
        super().__init__(threads)
        self.port, self.captchas = port, captchas
        self.counts = {"page": 0, "png": 0, "wav": 0, "submit": 0}
        self.errors = {}

    def _count(self, kind, ok, detail=""):
        with self.lock:
            if ok:
                self.counts[kind] += 1
            else:
                key = f"{kind}{': ' + detail if detail else ''}"
                self.errors[key] = self.errors.get(key, 0) + 1

    def _visit(self, conn, cookie, n):
        headers = {"Cookie": cookie} if cookie else {}
        if n % 5 == 4:
            ok, cookie = tb.submit_once(conn, self.captchas, cookie)
            self._count("page", True)
            self._count("submit", ok, "" if ok else "not accepted")
            return cookie
        status, hdrs, page = conn.request("GET", "/", headers)
        self._count("page", status == 200, str(status))
        for set_cookie in hdrs.get("set-cookie", []):
            cookie = set_cookie.split(";", 1)[0]
        m = re.search(rb'name="captchaId" value="(\w+)"', page)
        if not m:
            self._count("page", False, "no captchaId")
            return cookie
        cid = m.group(1).decode()
        self.captchas.forget(cid)
        status, hdrs, body = conn.request("GET", f"/captcha/{cid}.png", headers)
        self._count("png", status == 200 and body.startswith(b"\x89PNG"), str(status))
        if n % 3 == 0:
            status, hdrs, body = conn.request("GET", f"/captcha/{cid}.wav", headers)
            self._count("wav", status == 200 and body.startswith(b"RIFF"), str(status))
        return cookie

    def _run(self, i):
        conn, cookie, n = None, None, i
        while not self.stopping.is_set():
            try:
                if conn is None:
                    conn = tb.Conn(self.port)
                cookie = self._visit(conn, cookie, n)
            except OSError as e:
                self._count("connection", False, type(e).__name__)
                if conn:
                    conn.close()
                conn = None
                time.sleep(0.1)
            n += 1
        if conn:
            conn.close()

    def snapshot(self):
        with self.lock:
            return dict(self.counts), dict(self.errors)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hooks", required=True)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--rate", type=int, default=1000, help="wrk page views per second")
    p.add_argument("--visitors", type=int, default=8)
    p.add_argument("--every", type=float, default=30, help="seconds between RSS lines")
    args = p.parse_args()
    tb.raise_nofile()
    seconds = args.minutes * 60

    with tb.Tarvo(os.path.abspath(args.hooks), ["-quiet", "-log", "tarvo.log"], env=tb.UNLIMITED) as tarvo:
        pid = tarvo.proc.pid
        captchas = tb.CaptchaLog(tarvo.path("tarvo.log"))
        wrk_conns = 16
        delay_ms = wrk_conns * 1000.0 / args.rate
        script = os.path.join(tarvo.dir, "delay.lua")
        with open(script, "w") as f:
            f.write(f"function delay() return {delay_ms:.3f} end\n")
        result = {}
        wrk = threading.Thread(target=lambda: result.setdefault("wrk", tb.wrk(
            tarvo.port, "/", wrk_conns, f"{int(seconds)}s", script=script, threads=2)), daemon=True)
        start = time.monotonic()
        wrk.start()
        visitors = Visitors(tarvo.port, captchas, args.visitors).start()

        print(f"soak: {args.minutes:g} min; wrk page views at ~{args.rate}/s, {args.visitors} visitor threads "
              f"(page, picture, 1/3 sound, 1/5 submission); CAPTCHAs live {CAPTCHA_LIFE} s", flush=True)
        print(f"{'time':>6} {'RSS MiB':>8} {'anon':>6} {'CAPTCHAs':>10} {'alive':>9} {'pages':>9} {'png':>8} "
              f"{'wav':>7} {'sent':>7} {'errors':>6}", flush=True)
        samples, created = [], []  # (t, captchas created so far)
        while True:
            t = time.monotonic() - start
            mem = tb.memory(pid)
            counts, errors = visitors.snapshot()
            created.append((t, captchas.created))
            alive = captchas.created - max((c for s, c in created if s <= t - CAPTCHA_LIFE), default=0)
            samples.append((t, mem["VmRSS"]))
            print(f"{t:6.0f} {tb.mib(mem['VmRSS']):8.1f} {tb.mib(mem['RssAnon']):6.1f} {captchas.created:10,} "
                  f"{alive:9,} {counts['page']:9,} {counts['png']:8,} {counts['wav']:7,} {counts['submit']:7,} "
                  f"{sum(errors.values()):6}", flush=True)
            if t >= seconds:
                break
            time.sleep(min(args.every, max(0.0, seconds - t)))
        visitors.stop()
        wrk.join(30)
        captchas.stop()
        alive_status = tarvo.proc.poll() is None
        entries = len(re.findall(rb"^From ", open(tarvo.path("tarvo.mbox"), "rb").read(), re.M))

    counts, errors = visitors.snapshot()
    w = result.get("wrk")
    print()
    if w:
        print(f"wrk: {w.requests:,} page views, {w.rps:,.0f}/s, p50 {w.p50:.2f} ms, p99 {w.p99:.2f} ms, "
              f"{w.errors} errors")
    print(f"visitors: {counts['page']:,} pages, {counts['png']:,} pictures, {counts['wav']:,} sounds, "
          f"{counts['submit']:,} submissions accepted; mbox entries: {entries:,}")
    print(f"errors: {sum(errors.values())}" + "".join(f"\n  {k}: {v}" for k, v in sorted(errors.items())))
    print(f"server still running at the end: {'yes' if alive_status else 'NO'}")
    steady = [(t, r) for t, r in samples if t >= CAPTCHA_LIFE + 30]
    if steady:
        lo, hi = min(r for _, r in steady), max(r for _, r in steady)
        print(f"RSS once the CAPTCHA store is at its steady state (t ≥ {CAPTCHA_LIFE + 30} s): "
              f"{tb.mib(lo):.1f}–{tb.mib(hi):.1f} MiB (spread {tb.mib(hi - lo):.1f} MiB)")
    else:
        print(f"the CAPTCHA store reaches its steady state only after {CAPTCHA_LIFE} s of load: "
              f"run longer than {CAPTCHA_LIFE // 60} minutes to see RSS there")
    first, last = samples[0][1], samples[-1][1]
    print(f"RSS first {tb.mib(first):.1f} MiB, last {tb.mib(last):.1f} MiB, "
          f"peak {tb.mib(max(r for _, r in samples)):.1f} MiB")


if __name__ == "__main__":
    main()
