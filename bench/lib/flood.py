"""The media-flood scenario of bench/run: ordinary visitors' GET / while other connections
fetch CAPTCHA pictures and sounds as fast as they can (the per-client limits off).

wrk floods with 256 and then 2,000 kept-alive connections, alternating the picture and the
sound of one CAPTCHA; meanwhile two probes, each in its own process on the client CPUs, time
visitors: one GET / per new connection, and GET / on kept-alive connections, each visitor
pausing between requests as a person would.

Run as a module, one probe: python3 flood.py PROBE PORT SECONDS THREADS PAUSE; it prints one
JSON line with its figures."""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarvobench as tb  # noqa: E402
from hostile import PROBE_SOURCE, connect, log, percentile  # noqa: E402

KEPT_SOURCE = "127.0.0.13"
ENV = {"TARVO_CAPTCHA_LIMIT": "off", "TARVO_SUBMIT_LIMIT": "off", "TARVO_PAGE_LIMIT": "off"}
SCRIPT = """
local paths = {os.getenv("FLOOD_PNG"), os.getenv("FLOOD_WAV")}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[n % 2 + 1])
end
"""


def read_answer(sock, buffered=b""):
    """One answer with a Content-Length body; returns its status line and what was read past it."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return head.split(b"\r\n", 1)[0], rest[length:]


def visitors(port, seconds, threads, pause, kept):
    """GET / per visitor, each on a new connection or on one kept alive; latency in ms."""
    end = time.monotonic() + seconds
    lock = threading.Lock()
    latencies, failures = [], {}
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (b"" if kept else b"Connection: close\r\n") + b"\r\n"

    def visitor():
        sock, left = None, b""
        while time.monotonic() < end:
            t0 = time.perf_counter()
            failure = None
            try:
                if sock is None:
                    sock, left = connect(port, KEPT_SOURCE if kept else PROBE_SOURCE, timeout=10), b""
                sock.sendall(request)
                status, left = read_answer(sock, left)
                if not status.startswith(b"HTTP/1.1 200"):
                    failure = status.decode(errors="replace")
            except OSError as e:
                failure = type(e).__name__
            if failure or not kept:
                if sock:
                    sock.close()
                sock = None
            ms = (time.perf_counter() - t0) * 1000
            with lock:
                latencies.append(ms)
                if failure:
                    failures[failure] = failures.get(failure, 0) + 1
            time.sleep(pause)
        if sock:
            sock.close()

    workers = [threading.Thread(target=visitor) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return {"requests": len(latencies), "p50": percentile(latencies, 0.5), "p99": percentile(latencies, 0.99),
            "max": max(latencies, default=float("nan")), "failures": failures}


class Probe:
    """One probe in its own process on the client CPUs."""

    def __init__(self, kind, port, seconds, threads=4, pause=0.02):
        argv = [sys.executable, os.path.abspath(__file__), kind, str(port), str(seconds), str(threads), str(pause)]
        self.proc = subprocess.Popen(tb.pinned(argv, tb.client_cpus()), stdout=subprocess.PIPE, text=True)

    def result(self, timeout):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            return {"error": "the probe did not end in time"}
        lines = out.strip().splitlines()
        return json.loads(lines[-1]) if self.proc.returncode == 0 and lines else {"error": "the probe failed"}


def figure(r):
    if "error" in r:
        return r["error"]
    fails = sum(r["failures"].values())
    return (f"p50 {r['p50']:.1f} ms, p99 {r['p99']:.1f} ms, max {r['max']:.0f} ms, {r['requests']:,} requests"
            + (f", {fails} failed {r['failures']}" if fails else ""))


def run(binary, table, seconds=10):
    with tb.Tarvo(binary, ["-quiet"], env=ENV) as tarvo, tempfile.NamedTemporaryFile("w", suffix=".lua") as script:
        script.write(SCRIPT)
        script.flush()
        status, headers, page = tb.get(tarvo.port, "/")
        assert status == 200, status
        cookie = headers["set-cookie"][0].split(";", 1)[0]
        cid = re.search(rb'name="captchaId" value="(\w+)"', page).group(1).decode()
        media = {"FLOOD_PNG": f"/captcha/{cid}.png", "FLOOD_WAV": f"/captcha/{cid}.wav"}
        for target in media.values():
            tb.expect_ok(tarvo.port, target)

        quiet = [Probe(kind, tarvo.port, 3) for kind in ("new", "kept")]
        quiet = [p.result(30) for p in quiet]
        table.figure("media flood: GET / new conn each, no flood", figure(quiet[0]), "report")
        table.figure("media flood: GET / kept alive, no flood", figure(quiet[1]), "report")

        for conns, target_ms in ((256, 10), (2000, 50)):
            log(f"media flood: {conns:,} connections fetching the picture and the sound, {seconds} s")
            argv = ["wrk", f"-t{tb.WRK_THREADS}", f"-c{conns}", f"-d{seconds + 2}s", "--latency", "--timeout", "10s",
                    "-H", f"Cookie: {cookie}", "-s", script.name, f"http://127.0.0.1:{tarvo.port}/"]
            cpu0 = tb.cpu_seconds([tarvo.proc.pid])
            flood = subprocess.Popen(tb.pinned(argv, tb.client_cpus()), stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **media), preexec_fn=tb.raise_nofile)
            time.sleep(1)  # the flood's connections open
            probes = [Probe(kind, tarvo.port, seconds) for kind in ("new", "kept")]
            new, kept = (p.result(seconds + 60) for p in probes)
            flood_r = tb.WrkResult(flood.communicate(timeout=seconds + 60)[0])
            cpu = (tb.cpu_seconds([tarvo.proc.pid]) - cpu0) * 1e6 / max(1, flood_r.requests)
            load = os.getloadavg()[0]
            alive = tarvo.proc.poll() is None
            table.figure(f"media flood c={conns}: the flood itself",
                         f"{flood_r.rps:,.0f} req/s, p50 {flood_r.p50:.1f} ms, p99 {flood_r.p99:.1f} ms, "
                         f"{cpu:.0f} µs CPU/req, {flood_r.errors:,} errors or non-2xx; load {load:.1f}",
                         f"alive: {'met' if alive else 'MISSED'}")
            for name, r in (("new conn each", new), ("kept alive", kept)):
                met = "error" not in r and r["p99"] <= target_ms and not r["failures"]
                verdict = f"p99 ≤ {target_ms} ms: {'met' if met else 'MISSED'}"
                if conns == 2000 and name == "kept alive":
                    verdict = "report"
                table.figure(f"media flood c={conns}: GET / {name}", figure(r), verdict)


def main():
    kind, port, seconds, threads, pause = sys.argv[1:6]
    result = visitors(int(port), float(seconds), int(threads), float(pause), kept=kind == "kept")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
