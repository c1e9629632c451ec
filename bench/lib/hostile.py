"""The hostile scenario of bench/run: ordinary visitors' latency while one client attacks.

At once, each from its own process (and source address on loopback, so that ports last):
slow-header sockets that send one byte of an endless request head every few seconds and
are opened again when the server drops them; slow readers of a large static file, reset at
the end; and a stream of url-encoded form POSTs with 100,000 fields each. A probe meanwhile
times GET / on a new connection per request, as a visitor's browser would. Every role stops
by itself after the run; the server must be alive at the end.

Run as a module, one role: python3 hostile.py ROLE PORT SECONDS [options]; each role prints
one JSON line with its figures."""

import argparse
import collections
import json
import os
import random
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarvobench as tb  # noqa: E402

# Source addresses: the slow-header sockets spread over several, so that their reconnections
# never run out of ephemeral ports while the server's TIME_WAIT entries hold the old ones.
SLOW_SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
READER_SOURCE = "127.0.0.10"
FORM_SOURCE = "127.0.0.11"
PROBE_SOURCE = "127.0.0.12"
# The page flood's visitors come from many addresses, each far inside the per-client page limit.
FLOOD_PROBE_SOURCES = [f"127.0.0.{i}" for i in range(20, 60)]
BIG_FILE = ("static", "hostile", "big.txt")  # .txt: one of the extensions served under /static/
BIG_SIZE = 4 << 20


def log(text):
    print(text, file=sys.stderr, flush=True)


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def connect(port, source, timeout=5.0):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


# --- roles -------------------------------------------------------------------

def slow_headers(port, seconds, count, interval, max_connections):
    """count sockets each sending one byte of a request head every interval seconds; a socket
    the server drops is opened again while the run lasts, up to max_connections in all."""
    tb.raise_nofile()
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
    selector = selectors.DefaultSelector()
    due = collections.deque()  # [socket, next send time, bytes sent, first byte time, wave], oldest first
    start = time.monotonic()
    end = start + seconds
    opened = connect_errors = got_408 = 0
    dropped = []  # (wave, seconds from the first byte to the server's close)
    series = []
    live = set()

    def open_one(wave):
        nonlocal opened, connect_errors
        try:
            s = connect(port, SLOW_SOURCES[opened % len(SLOW_SOURCES)], timeout=2)
        except OSError:
            connect_errors += 1
            return False
        opened += 1
        s.setblocking(False)
        now = time.monotonic()
        entry = [s, now, 0, now, wave]
        try:
            s.send(head[:1])
            entry[2] = 1
        except OSError:
            s.close()
            return False
        entry[1] = now + interval
        selector.register(s, selectors.EVENT_READ, entry)
        live.add(s)
        due.append(entry)
        return True

    def drop(entry, answered=False):
        nonlocal got_408
        s = entry[0]
        if s not in live:
            return
        live.discard(s)
        selector.unregister(s)
        s.close()
        got_408 += answered
        dropped.append((entry[4], time.monotonic() - entry[3]))

    for _ in range(count):
        if time.monotonic() >= end:
            break
        open_one(1)
    log(f"slow headers: {len(live):,} open after {time.monotonic() - start:.1f} s, {connect_errors} connect errors")
    next_sample = start
    while True:
        now = time.monotonic()
        if now >= next_sample:
            series.append((round(now - start), len(live)))
            next_sample = max(next_sample + 1.0, now + 0.5)
        if now >= end:
            break
        for key, _ in selector.select(0.02):
            entry = key.data
            try:
                data = entry[0].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                drop(entry)
            elif data.startswith(b"HTTP/1.1 408") or data.startswith(b"HTTP/1.0 408"):
                drop(entry, answered=True)
        now = time.monotonic()
        while due and due[0][1] <= now:
            entry = due.popleft()
            if entry[0] not in live:
                continue
            try:
                sent = entry[2]
                entry[0].send(head[sent:sent + 1] if sent < len(head) else b"a")
                entry[2] += 1
            except BlockingIOError:
                pass
            except OSError:
                drop(entry)
                continue
            entry[1] = now + interval
            due.append(entry)
        # Keep the pressure up: replace what was dropped, a few hundred at a time.
        for _ in range(min(count - len(live), max_connections - opened, 200)):
            if not open_one(2):
                break
    for s in list(live):
        s.close()
    first = [t for wave, t in dropped if wave == 1]
    return {"opened": opened, "connect_errors": connect_errors, "first_wave": min(count, opened),
            "first_wave_dropped": len(first), "drop_p5": percentile(first, 0.05), "drop_p50": percentile(first, 0.5),
            "drop_p95": percentile(first, 0.95), "drop_max": max(first, default=float("nan")),
            "dropped": len(dropped), "got_408": got_408, "open_series": series}


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def slow_readers(port, seconds, count, target, per_second, resets):
    """count connections that ask for a large file and read per_second bytes a second each,
    then reset (SO_LINGER 0) while the file is still being sent; then makes resets downloads
    of it that reset after their first bytes."""
    tb.raise_nofile()
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    socks, connect_errors = [], 0
    for _ in range(count):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.bind((READER_SOURCE, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            connect_errors += 1
            s.close()
    log(f"slow readers: {len(socks):,} reading {target}")
    end = time.monotonic() + seconds
    received, closed, live = 0, 0, set(socks)
    while time.monotonic() < end:
        tick = time.monotonic()
        for s in list(live):
            try:
                data = s.recv(per_second)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                live.discard(s)
                closed += 1
            received += len(data)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    for s in socks:
        if s in live:
            reset(s)
        else:
            s.close()
    cut, cut_errors = 0, 0
    for _ in range(resets):
        try:
            s = connect(port, READER_SOURCE)
            s.sendall(request)
            s.recv(16384)
            reset(s)
            cut += 1
        except OSError:
            cut_errors += 1
    return {"connected": len(socks), "connect_errors": connect_errors, "received": received,
            "closed_by_server": closed, "reset_at_end": len(live), "cut": cut, "cut_errors": cut_errors}


def forms(port, seconds, clients, fields):
    """clients threads each POSTing url-encoded bodies of fields distinct names, one after
    another, until the run ends; an answer may take up to a minute."""
    body = "&".join(f"field{i}=value{i}" for i in range(fields)).encode()
    request = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    end = time.monotonic() + seconds
    lock = threading.Lock()
    answers, errors = [], collections.Counter()

    def client():
        while time.monotonic() < end:
            t0 = time.monotonic()
            try:
                with connect(port, FORM_SOURCE, timeout=60) as s:
                    s.sendall(request)
                    status = s.recv(12)[9:12].decode() or "no answer"
                    while s.recv(65536):
                        pass
                with lock:
                    answers.append((time.monotonic() - t0, status))
            except OSError as e:
                with lock:
                    errors[type(e).__name__] += 1
                time.sleep(0.1)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times = [t for t, _ in answers]
    return {"bytes": len(body), "answered": len(answers), "statuses": dict(collections.Counter(s for _, s in answers)),
            "p50": percentile(times, 0.5), "max": max(times, default=float("nan")), "errors": dict(errors)}


def probe(port, seconds, threads, pause, spread=0):
    """threads visitors, each GET / on a new connection, then pause seconds; latency from
    connect to the end of the answer; a failure counts as the 5 s it may take. With spread,
    the requests come from that many addresses of FLOOD_PROBE_SOURCES in turn."""
    end = time.monotonic() + seconds
    sources = FLOOD_PROBE_SOURCES[:spread] or [PROBE_SOURCE]
    turn = iter(range(1 << 62))
    lock = threading.Lock()
    latencies, failures = [], collections.Counter()
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

    def visitor():
        while time.monotonic() < end:
            t0 = time.perf_counter()
            failure = None
            try:
                with connect(port, sources[next(turn) % len(sources)], timeout=5) as s:
                    s.sendall(request)
                    head = s.recv(65536)
                    while s.recv(65536):
                        pass
                if not head.startswith(b"HTTP/1.1 200"):
                    failure = head[:12].decode(errors="replace") or "closed"
            except OSError as e:
                failure = type(e).__name__
            ms = (time.perf_counter() - t0) * 1000
            with lock:
                latencies.append(ms if failure is None else max(ms, 5000.0))
                if failure:
                    failures[failure] += 1
            time.sleep(pause)

    workers = [threading.Thread(target=visitor) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return {"requests": len(latencies), "p50": percentile(latencies, 0.5), "p99": percentile(latencies, 0.99),
            "max": max(latencies, default=float("nan")), "failures": dict(failures)}


ROLES = {"slow-headers": slow_headers, "slow-readers": slow_readers, "forms": forms, "probe": probe}


# --- the scenario --------------------------------------------------------------

class Role:
    """One role in its own Python process."""

    def __init__(self, role, port, seconds, *options):
        argv = [sys.executable, os.path.abspath(__file__), role, str(port), str(seconds), *map(str, options)]
        self.name = role
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, preexec_fn=tb.raise_nofile)

    def result(self, timeout):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            return {"error": f"{self.name} did not end in time"}
        lines = out.strip().splitlines()
        return json.loads(lines[-1]) if self.proc.returncode == 0 and lines else {"error": f"{self.name} failed"}


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def run(binary, table, seconds=30, header_timeout=5, slow=10_000, readers=1_000, posters=4, fields=100_000):
    log(f"hostile: {slow:,} slow-header sockets, {readers:,} slow readers of a {BIG_SIZE >> 20} MiB file, "
        f"{posters} clients POSTing {fields:,}-field forms, for {seconds} s; TARVO_HEADER_TIMEOUT={header_timeout}s")
    env = {"TARVO_HEADER_TIMEOUT": f"{header_timeout}s"}
    with tb.Tarvo(binary, ["-quiet"], env=env) as tarvo:
        os.makedirs(tarvo.path(*BIG_FILE[:-1]), exist_ok=True)
        with open(tarvo.path(*BIG_FILE), "wb") as f:
            letters = bytes(b"abcdefghijklmnopqrstuvwxyz\n"[i % 27] for i in range(256))
            f.write(random.Random(2).randbytes(BIG_SIZE).translate(letters))
        target = "/" + "/".join(BIG_FILE)
        tb.expect_ok(tarvo.port, target, BIG_SIZE)
        tb.expect_ok(tarvo.port, "/")
        quiet = Role("probe", tarvo.port, 3, 4, 0.02).result(30)

        roles = [Role("slow-readers", tarvo.port, seconds, readers, target, 1024, 100),
                 Role("slow-headers", tarvo.port, seconds, slow, 2.0, slow * (seconds // header_timeout + 2)),
                 Role("forms", tarvo.port, seconds, posters, fields),
                 Role("probe", tarvo.port, seconds, 4, 0.02)]
        pid, peak_rss, peak_fds, died_at = tarvo.proc.pid, 0, 0, None
        start = time.monotonic()
        while any(r.proc.poll() is None for r in roles) and time.monotonic() - start < seconds + 90:
            if died_at is None and tarvo.proc.poll() is not None:
                died_at = time.monotonic() - start
                log(f"hostile: tarvo ended after {died_at:.1f} s with status {tarvo.proc.returncode}")
            if died_at is None:
                peak_rss = max(peak_rss, tb.memory(pid).get("VmRSS", 0))
                peak_fds = max(peak_fds, descriptors(pid))
            time.sleep(0.5)
        readers_r, slow_r, forms_r, probe_r = (r.result(30) for r in roles)
        time.sleep(1)  # the readers' resets reach the server
        alive = tarvo.proc.poll() is None
        after = None
        if alive:
            try:
                after = tb.get(tarvo.port, "/")[0]
            except OSError as e:
                after = type(e).__name__
        status = "running" if alive else f"ended with status {tarvo.proc.returncode}" + (
            f" after {died_at:.0f} s" if died_at is not None else " at the end")

    for name, r in (("quiet probe", quiet), ("slow readers", readers_r), ("slow headers", slow_r),
                    ("forms", forms_r), ("probe", probe_r)):
        log(f"  {name}: {json.dumps(r)}")

    def probe_figure(r):
        if "error" in r:
            return r["error"]
        fails = sum(r["failures"].values())
        return (f"p50 {r['p50']:.1f} ms, p99 {r['p99']:.1f} ms, max {r['max']:.0f} ms, {r['requests']:,} requests"
                + (f", {fails} failed {r['failures']}" if fails else ""))

    table.figure("hostile: GET / new conn each, before the attack", probe_figure(quiet), "report")
    p99_met = "error" not in probe_r and probe_r["p99"] <= 50 and not probe_r["failures"]
    table.figure(f"hostile: GET / new conn each, under attack ({seconds} s)", probe_figure(probe_r),
                 f"p99 ≤ 50 ms, no failures: {'met' if p99_met else 'MISSED'}")
    if "error" in slow_r:
        table.figure("hostile: slow-header sockets", slow_r["error"], "MISSED")
    else:
        series = " ".join(f"{t}s:{n}" for t, n in slow_r["open_series"][::max(1, header_timeout // 2)])
        dropped_ok = (slow_r["first_wave_dropped"] >= 0.99 * slow_r["first_wave"]
                      and header_timeout - 0.5 <= slow_r["drop_p5"] and slow_r["drop_p95"] <= header_timeout + 2)
        table.figure(f"hostile: {slow:,} slow-header sockets, 1 B / 2 s",
                     f"{slow_r['first_wave_dropped']:,} of the first {slow_r['first_wave']:,} dropped, after "
                     f"{slow_r['drop_p5']:.1f}/{slow_r['drop_p50']:.1f}/{slow_r['drop_p95']:.1f} s (p5/p50/p95) of "
                     f"their first byte; {slow_r['got_408']:,} got 408; {slow_r['opened']:,} opened in all, "
                     f"{slow_r['connect_errors']} connect errors; open: {series}",
                     f"dropped at the {header_timeout} s header timeout: {'met' if dropped_ok else 'MISSED'}")
    if "error" in readers_r:
        table.figure("hostile: slow readers", readers_r["error"], "")
    else:
        table.figure(f"hostile: {readers:,} slow readers of {BIG_SIZE >> 20} MiB, 1 KiB/s, reset at the end",
                     f"{readers_r['connected']:,} connected, {readers_r['received'] / 2**20:.1f} MiB read, "
                     f"{readers_r['closed_by_server']:,} closed by the server, {readers_r['reset_at_end']:,} reset; "
                     f"{readers_r['cut']} downloads reset after their first bytes"
                     + (f", {readers_r['cut_errors']} failed" if readers_r["cut_errors"] else ""), "report")
    if "error" in forms_r:
        table.figure("hostile: form POSTs", forms_r["error"], "")
    else:
        table.figure(f"hostile: {fields:,}-field form POSTs ({forms_r['bytes'] / 2**20:.1f} MiB), {posters} clients",
                     (f"{forms_r['answered']:,} ended {forms_r['statuses']}, p50 {forms_r['p50']:.2f} s, "
                      f"max {forms_r['max']:.2f} s" if forms_r["answered"] else "none answered within 60 s")
                     + (f", errors {forms_r['errors']}" if forms_r["errors"] else ""),
                     "report")
    table.figure("hostile: tarvo after the attack",
                 f"{status}; GET / then: {after}; peak RSS {tb.mib(peak_rss):.0f} MiB, peak {peak_fds:,} descriptors",
                 f"alive: {'met' if alive and after == 200 else 'MISSED'}")


def page_flood(binary, table, seconds=30, settle=660, connections=64):
    """wrk floods GET / from one client: at the default TARVO_PAGE_LIMIT, then with the limit
    off, where every view stores a CAPTCHA up to TARVO_CAPTCHA_MAX. Visitors from 40 other
    addresses probe GET / meanwhile. RSS before, at the peak and, with the limit off, settle
    seconds after the flood (CAPTCHAs live ten minutes; the idle sweep comes once a minute)."""
    for name, limit in (("limit 600/1m", "600/1m"), ("limit off", "off")):
        log(f"page flood ({name}): wrk -c{connections} for {seconds} s from one client")
        with tb.Tarvo(binary, ["-quiet"], env={"TARVO_PAGE_LIMIT": limit}) as tarvo:
            pid = tarvo.proc.pid
            tb.expect_ok(tarvo.port, "/")
            before = tb.memory(pid)["VmRSS"]
            visitors = Role("probe", tarvo.port, seconds, 4, 0.02, len(FLOOD_PROBE_SOURCES))
            flood = {}
            worker = threading.Thread(
                target=lambda: flood.update(r=tb.wrk(tarvo.port, "/", connections, f"{seconds}s")))
            worker.start()
            peak = before
            while worker.is_alive():
                peak = max(peak, tb.memory(pid)["VmRSS"])
                time.sleep(0.5)
            visitors_r = visitors.result(60)
            ended = tb.memory(pid)["VmRSS"]
            settled, waited = None, 0
            if limit == "off":
                while waited < settle and tarvo.proc.poll() is None:
                    time.sleep(10)
                    waited += 10
                settled = tb.memory(pid)["VmRSS"]
            alive = tarvo.proc.poll() is None and tb.get(tarvo.port, "/")[0] == 200
        w = flood["r"]
        p99 = visitors_r.get("p99", float("nan"))
        fails = sum(visitors_r.get("failures", {}).values())
        table.figure(f"page flood, {name}: wrk -c{connections} GET / for {seconds} s, load {w.load:.1f}",
                     f"{w.requests:,} views ({w.rps:,.0f}/s, {w.errors:,} not 2xx); RSS before "
                     f"{tb.mib(before):.0f} MiB, peak {tb.mib(peak):.0f} MiB, at the end {tb.mib(ended):.0f} MiB"
                     + (f", {waited} s later {tb.mib(settled):.0f} MiB" if settled is not None else "")
                     + f"; visitors' GET / p99 {p99:.1f} ms, {fails} failed",
                     f"alive: {'met' if alive else 'MISSED'}"
                     + (f"; {waited} s later ≤ 2 × before + live CAPTCHAs: "
                        f"{'met' if settled <= 2 * before + 64 * 1024 else 'MISSED'}" if settled is not None else ""))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=sorted(ROLES))
    p.add_argument("port", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("options", nargs="*")
    args = p.parse_args()
    options = [float(o) if o.replace(".", "", 1).isdigit() and "." in o else int(o) if o.isdigit() else o
               for o in args.options]
    result = ROLES[args.role](args.port, args.seconds, *options)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
