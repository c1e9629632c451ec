"""Every scenario of bench/run, each against its peer in the same run, then one table."""

import argparse
import json
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flood  # noqa: E402
import hostile  # noqa: E402
import tarvobench as tb  # noqa: E402

LIB = os.path.dirname(os.path.abspath(__file__))


def log(text):
    print(text, file=sys.stderr, flush=True)


def load():
    """The load averages: other programs on the machine weigh on every figure."""
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


class Table:
    def __init__(self):
        self.rows = []

    def compare(self, name, ours, theirs, target=None, p99_target=None, cpu_target=None):
        ratio = ours.rps / theirs.rps if theirs.rps else float("nan")
        cpu_ratio = ours.cpu_us / theirs.cpu_us if theirs.cpu_us else float("nan")
        verdicts = []
        if target is not None:
            verdicts.append(f"≥ {target}×: {'met' if ratio >= target else 'MISSED'}")
        if cpu_target is not None:
            verdicts.append(f"CPU ≤ {cpu_target}×: {'met' if cpu_ratio <= cpu_target else 'MISSED'}")
        if p99_target is not None:
            verdicts.append(f"p99 ≤ {p99_target} ms: {'met' if ours.p99 <= p99_target else 'MISSED'}")
        if ours.errors + theirs.errors:
            verdicts.append(f"{ours.errors}/{theirs.errors} errors")
        self.rows.append((name, f"{ours.rps:,.0f}", f"{theirs.rps:,.0f}", f"{ratio:.2f}",
                          f"{ours.p50:.2f} / {theirs.p50:.2f}", f"{ours.p99:.2f} / {theirs.p99:.2f}",
                          f"{ours.cpu_us:.1f} / {theirs.cpu_us:.1f}", f"{cpu_ratio:.2f}", "; ".join(verdicts)))
        log(f"  {name}: {ours.rps:,.0f} vs {theirs.rps:,.0f} req/s ({ratio:.2f}×), "
            f"CPU {ours.cpu_us:.1f} vs {theirs.cpu_us:.1f} µs/req ({cpu_ratio:.2f}×), "
            f"load {ours.load:.1f} / {theirs.load:.1f}")

    def figure(self, name, value, verdict=""):
        self.rows.append((name, value, "", "", "", "", "", "", verdict))
        log(f"  {name}: {value} {verdict}")

    def print(self):
        head = ("scenario", "tarvo req/s", "peer req/s", "ratio", "p50 ms tarvo/peer", "p99 ms tarvo/peer",
                "CPU µs/req tarvo/peer", "CPU ratio", "target")
        widths = [max(len(r[i]) for r in [head, *self.rows]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def paired(rounds, ours, theirs):
    """Runs ours and theirs (each returns a wrk result) one after the other, rounds times, and
    keeps the pair with the median ratio: other load on the machine then weighs on both sides
    of a pair alike, however it drifts over the run."""
    pairs = []
    for _ in range(rounds):
        a, b = ours(), theirs()
        pairs.append((a.rps / b.rps if b.rps else 0.0, a, b))
    pairs.sort(key=lambda pair: pair[0])
    _, a, b = pairs[len(pairs) // 2]
    return a, b


def hello(args, table, conns, duration):
    log("hello: the HTTP layer with the CSRF layer vs nginx, a 100-byte answer")
    port = tb.free_port()
    with tb.Process([args.hello, f"127.0.0.1:{port}", str(tb.io_threads())], port) as server, \
            tb.Nginx(tb.io_threads()) as nginx:
        nginx.put("/index.html", b"x" * 100)
        tb.expect_ok(port, "/", 100)
        tb.expect_ok(nginx.port, "/index.html", 100)
        ours, theirs = paired(args.rounds, lambda: tb.wrk(port, "/", conns, duration, server_pids=[server.proc.pid]),
                              lambda: tb.wrk(nginx.port, "/index.html", conns, duration, server_pids=nginx.pids()))
    table.compare(f"hello (http+csrf, 100 B), c={conns}", ours, theirs, target=0.9)


def peer_path(target):
    """Where nginx keeps what tarvo answers at target: the page is nginx's /index.html."""
    return "/index.html" if target == "/" else target


def pages_and_files(args, table, conns, duration):
    big = bytes(random.Random(1).choice(b"abcdefghijklmnopqrstuvwxyz\n") for _ in range(1 << 20))
    # Quiet, as an operator under load would run it; -log writes every visitor line to a file.
    # The test-hook build logs each CAPTCHA's digits, so that pictures and sounds of three and
    # of four digits are measured apart; it differs from the release build by that line only.
    with tb.Tarvo(args.tarvo, ["-quiet"]) as tarvo, tb.Tarvo(args.tarvo, ["-log", "tarvo.log"]) as logging, \
            tb.Tarvo(args.hooks, ["-quiet", "-log", "tarvo.log"]) as hooked, tb.Nginx(tb.io_threads()) as nginx:
        os.makedirs(tarvo.path("static", "bench"), exist_ok=True)
        with open(tarvo.path("static", "bench", "big.txt"), "wb") as f:
            f.write(big)
        status, headers, page = tb.get(tarvo.port, "/")
        assert status == 200, status
        cookie = headers["set-cookie"][0].split(";", 1)[0]
        cid = re.search(rb'name="captchaId" value="(\w+)"', page).group(1).decode()
        with open(tarvo.path("static", "favicon.ico"), "rb") as f:
            favicon = f.read()
        png = tb.get(tarvo.port, f"/captcha/{cid}.png")[2]
        files = {"/": page, "/favicon.ico": favicon, "/static/bench/big.txt": big, f"/captcha/{cid}.png": png}
        servers = dict.fromkeys(files, tarvo)  # which tarvo answers each target
        by_count = media_by_digit_count(hooked)
        for media_id, _ in by_count.values():
            for ext in ("png", "wav"):
                target = f"/captcha/{media_id}.{ext}"
                files[target], servers[target] = tb.get(hooked.port, target)[2], hooked
        for target, data in files.items():
            tb.expect_ok(servers[target].port, target)
            nginx.put(peer_path(target), data)
            tb.expect_ok(nginx.port, peer_path(target), len(data))

        def pair(server, target, connections, headers=()):
            return paired(args.rounds,
                          lambda: tb.wrk(server.port, target, connections, duration, headers,
                                         server_pids=[server.proc.pid]),
                          lambda: tb.wrk(nginx.port, peer_path(target), connections, duration,
                                         server_pids=nginx.pids()))

        # A browser fetches the files after the page, so it sends the cookie; without one the
        # CSRF layer makes and signs a new cookie at each request.
        jar = [f"Cookie: {cookie}"]
        results = {}
        log("GET / (template, CAPTCHA, CSRF), first visit: no cookie, a new one set each time")
        results["page"] = pair(tarvo, "/", 256)
        log("GET / returning visitor: with the cookie")
        results["page-cookie"] = pair(tarvo, "/", 256, jar)
        log("GET / with visitor lines logged to a file")
        results["page-log"] = pair(logging, "/", 256)
        log("GET /favicon.ico without and with the cookie, GET /static/bench/big.txt (1 MiB)")
        results["favicon-new"] = pair(tarvo, "/favicon.ico", conns)
        results["favicon"] = pair(tarvo, "/favicon.ico", conns, jar)
        results["big"] = pair(tarvo, "/static/bench/big.txt", conns, jar)
        log("CAPTCHA pictures and sounds of 3 and 4 digits, rendered at each request")
        for count, (media_id, _) in sorted(by_count.items()):
            for ext in ("png", "wav"):
                results[f"{ext}{count}"] = pair(hooked, f"/captcha/{media_id}.{ext}", conns, jar)
        log("visits: GET / without a cookie, then its picture with the cookie it set; nginx: the two files")
        visit = os.path.join(LIB, "visit.lua")
        results["visit"] = paired(
            args.rounds,
            lambda: tb.wrk(tarvo.port, "/", conns, duration, script=visit, server_pids=[tarvo.proc.pid]),
            lambda: tb.wrk(nginx.port, "/index.html", conns, duration, script=visit,
                           script_env={"VISIT_PAGE": "/index.html", "VISIT_PICTURE": f"/captcha/{cid}.png"},
                           server_pids=nginx.pids()))

    table.compare('GET / first visit (-quiet), c=256', *results["page"], 1.0, 10, 1.1)
    table.compare('GET / with cookie (-quiet), c=256', *results["page-cookie"], 1.0, 10, 1.1)
    table.compare('GET / first visit, -log file, c=256', *results["page-log"], 0.8, 10, 1.2)
    table.compare(f"GET /favicon.ico ({len(favicon)} B) no cookie, c={conns}", *results["favicon-new"], 0.95)
    table.compare(f"GET /favicon.ico with cookie, c={conns}", *results["favicon"], 0.95)
    table.compare(f"GET /static/… 1 MiB with cookie, c={conns}", *results["big"], 0.8)
    for count, (media_id, _) in sorted(by_count.items()):
        for ext, cpu in (("png", 4), ("wav", 2)):
            size = len(files[f"/captcha/{media_id}.{ext}"])
            table.compare(f"CAPTCHA .{ext} of {count} digits ({size:,} B) with cookie, c={conns}",
                          *results[f"{ext}{count}"], cpu_target=cpu)
    table.compare(f"visit: GET / then its .png, c={conns}", *results["visit"], 0.5)


def media_by_digit_count(server, counts=(3, 4)):
    """A CAPTCHA of each digit count, as (identifier, digits), from the test-hook lines of the
    server's tarvo.log; each page view makes one of 3 or 4 digits, as likely."""
    captchas = tb.CaptchaLog(server.path("tarvo.log"))
    found = {}
    try:
        for _ in range(200):
            page = tb.get(server.port, "/")[2]
            media_id = re.search(rb'name="captchaId" value="(\w+)"', page).group(1).decode()
            digits = captchas.take(media_id)
            if digits is not None and len(digits) in counts:
                found.setdefault(len(digits), (media_id, digits))
            if len(found) == len(counts):
                return found
    finally:
        captchas.stop()
    raise RuntimeError(f"no CAPTCHA of each of {counts} digits in 200 page views")


def submissions(args, table, seconds, threads):
    log(f"whole submissions: page, solve, POST, mbox entry with fdatasync ({threads} clients)")
    with tb.Tarvo(args.hooks, ["-quiet", "-log", "tarvo.log"], env=tb.UNLIMITED) as tarvo:
        captchas = tb.CaptchaLog(tarvo.path("tarvo.log"))
        subs = tb.Submitters(tarvo.port, captchas, threads).start()
        time.sleep(1)  # warm-up
        ok0, failed0 = subs.counts()
        start = time.monotonic()
        time.sleep(seconds)
        ok1, failed1 = subs.counts()
        elapsed = time.monotonic() - start
        subs.stop()
        ok1, failed1 = subs.counts()
        captchas.stop()
        entries = len(re.findall(rb"^From ", open(tarvo.path("tarvo.mbox"), "rb").read(), re.M))
    rate = (ok1 - ok0) / elapsed  # the few answered after the window add little
    table.figure(f"submissions/s ({threads} clients, test-hooks build)", f"{rate:,.0f}",
                 f"report; {failed1} failed, {entries} mbox entries for {ok1} accepted")


def brute_force(args, table, seconds, conns):
    """One client guessing "123" on every CAPTCHA, as fast as conns connections go: the spam it
    stores per hour without limits, and at the default limits. A stored guess there is rare, so
    that figure is the guesses the limits let through in a first hour (the measured burst, then
    the limit's own rate) times the share of guesses that hit, measured without limits."""
    runs = {}
    for name, env in (("off", tb.UNLIMITED), ("defaults", {})):
        log(f"brute force, limits {name}: page and POST guessing 123 ({conns} connections, {seconds}s)")
        with tb.Tarvo(args.tarvo, ["-quiet"], env=env) as tarvo:
            guessers = tb.Guessers(tarvo.port, conns).start()
            start = time.monotonic()
            time.sleep(seconds)
            guessers.stop()
            elapsed = time.monotonic() - start
            entries = len(re.findall(rb"^From ", open(tarvo.path("tarvo.mbox"), "rb").read(), re.M))
        outcomes = guessers.counts()
        stored, wrong = outcomes["/?status=1"], outcomes["/?status=0&r=3#contact"]
        runs[name] = (elapsed, stored, wrong, outcomes["/?status=0&r=7#contact"], entries, outcomes)
        log(f"  {dict(outcomes)}; {entries} mbox entries")

    elapsed, stored, wrong, refused, entries, _ = runs["off"]
    checked = stored + wrong
    # Half the CAPTCHAs have three digits: one guess in 2,000 hits. A short run may see fewer.
    hit = max(stored / checked if checked else 0.0, 1 / 2000)
    table.figure("brute force, limits off: stored spam/hour", f"{entries * 3600 / elapsed:,.0f}",
                 f"report; {checked:,} guesses checked in {elapsed:.0f}s, {entries} stored (1 in "
                 f"{checked / max(stored, 1):,.0f})")
    elapsed, stored, wrong, refused, entries, _ = runs["defaults"]
    checked = stored + wrong
    # 20/10m: the first 20 at once, then one each 30 s.
    first_hour = checked + (3600 - elapsed) * 20 / 600
    per_hour = first_hour * hit
    table.figure("brute force, default limits: stored spam/hour", f"{per_hour:.2f}",
                 f"≤ 1: {'met' if per_hour <= 1 else 'MISSED'}; {checked} checked, {refused:,} refused (code 7) "
                 f"in {elapsed:.0f}s, {entries} stored; ≈ {first_hour:.0f} guesses checked in the first hour")


def memory(args, table, views):
    log("memory: idle, 10,000 idle keep-alive connections, 1,000,000 page views")
    with tb.Tarvo(args.tarvo, ["-quiet"]) as tarvo:
        pid = tarvo.proc.pid
        time.sleep(0.5)
        start = tb.memory(pid)
        page = tb.get(tarvo.port, "/")[2]
        cid = re.search(rb'name="captchaId" value="(\w+)"', page).group(1).decode()
        for target in ("/favicon.ico", f"/captcha/{cid}.png", f"/captcha/{cid}.wav"):
            tb.get(tarvo.port, target)
        time.sleep(0.5)
        idle = tb.memory(pid)
        socks = tb.hold_connections(tarvo.port, 10_000)
        time.sleep(1)
        held = tb.memory(pid)
        for s in socks:
            s.close()
        time.sleep(1)
        released = tb.memory(pid)

        # wrk sleeps for its whole duration, so a fixed count is made of short runs.
        t0 = time.monotonic()
        done, errors, runs = 0, 0, []
        while done < views:
            run = tb.wrk(tarvo.port, "/", 256, "5s")
            done += run.requests
            errors += run.errors
            runs.append(run)
        took = time.monotonic() - t0
        time.sleep(1)
        after = tb.memory(pid)

    def rss(m):
        # RSS counts every shared library page the process maps in full; PSS divides each
        # page by the processes that map it, so the C library weighs little.
        return f"RSS {tb.mib(m['VmRSS']):.1f} MiB (anon {tb.mib(m['RssAnon']):.1f}, " \
               f"file {tb.mib(m['RssFile']):.1f}), PSS {tb.mib(m.get('Pss', 0)):.1f} MiB"

    table.figure("memory at start", rss(start), f"RSS ≤ 16 MiB: {'met' if start['VmRSS'] <= 16 * 1024 else 'MISSED'}")
    table.figure("memory idle after a page, its picture and sound", rss(idle),
                 f"RSS ≤ 16 MiB: {'met' if idle['VmRSS'] <= 16 * 1024 else 'MISSED'}; {idle['Threads']} threads")
    delta = held["VmRSS"] - idle["VmRSS"]
    table.figure("memory with 10,000 idle keep-alive conns", rss(held),
                 f"+{tb.mib(delta):.1f} MiB, ≤ +64 MiB: {'met' if delta <= 64 * 1024 else 'MISSED'}")
    table.figure("memory after those 10,000 closed", rss(released))
    table.figure(f"memory after {done:,} page views", rss(after),
                 f"report (CAPTCHAs kept 10 min); {done / took:,.0f} req/s over {took:.0f} s, {errors} errors")


def template(args, table):
    log("template: the home page from the cache, after an edit, and parse, escape and execute alone")
    argv = [args.tmpl_bench, "--benchmark_format=json", "--benchmark_repetitions=5",
            "--benchmark_report_aggregates_only=true"]
    out = subprocess.run(tb.pinned(argv, tb.server_cpus()[:1]), capture_output=True, text=True, check=True).stdout
    # A benchmark that times itself (the visit after an edit) is named ".../manual_time" and
    # counts its own wall time, not the CPU time of its untimed setup.
    medians = {b["run_name"].removesuffix("/manual_time"): b for b in json.loads(out)["benchmarks"]
               if b.get("aggregate_name") == "median"}
    rows = (("BM_CachedIndex", "page from the cache (read, compare, execute)", 5),
            ("BM_ChangedIndex", "page after an edit (read, parse, escape, execute)", 20),
            ("BM_ParseExecuteIndex", "parse, escape and execute, no file", None),
            ("BM_ExecuteParsedIndex", "execute an escaped set", None))
    for name, what, target in rows:
        if name not in medians:
            continue
        b = medians[name]
        manual = b["run_name"].endswith("/manual_time")
        us = b["real_time" if manual else "cpu_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        verdict = f"≤ {target} µs: {'met' if us <= target else 'MISSED'}" if target else "report"
        table.figure(f"template: {what}", f"{us:.2f} µs {'wall' if manual else 'CPU'} (median of 5)", verdict)


def startup_time(args, table, runs):
    log(f"start-up: exec to the first answered GET /favicon.ico, {runs} runs each")
    request = b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

    def once(workdir):
        port = tb.free_port()
        argv = [args.tarvo, "-bind", "127.0.0.1", "-port", str(port), "-quiet"]
        t0 = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                        s.sendall(request)
                        if s.recv(12).startswith(b"HTTP/1.1 200"):
                            return (time.perf_counter() - t0) * 1000
                except OSError:
                    pass
                if proc.poll() is not None:
                    raise RuntimeError("tarvo exited during start-up")
                if time.perf_counter() - t0 > 10:
                    raise RuntimeError("no answer in 10 s")
        finally:
            proc.terminate()
            proc.wait()

    first, warm = [], []
    for _ in range(runs):
        with tempfile.TemporaryDirectory(prefix="tarvo-start-") as d:
            first.append(once(d))  # writes csrf.key, static/, templates/
            warm.append(once(d))
    for name, xs in (("first start (fresh dir)", first), ("warm start (files present)", warm)):
        med = statistics.median(xs)
        table.figure(f"start-up, {name}", f"median {med:.1f} ms (min {min(xs):.1f}, max {max(xs):.1f})",
                     f"≤ 50 ms: {'met' if med <= 50 else 'MISSED'}")


def fleet(args, table, conns, duration):
    per = args.fleet_cores
    cpus = os.cpu_count() or 1
    if cpus < 3 * per + 4:
        table.figure("fleet", "skipped", f"needs {3 * per + 4} cores, has {cpus}")
        return

    def span(first, count):
        return str(first) if count == 1 else f"{first}-{first + count - 1}"

    # Each instance gets `per` cores; Redis one of its own, nginx two, wrk whatever is left.
    redis_cpu, proxy_cpus = span(3 * per, 1), span(3 * per + 1, 2)
    log(f"fleet: GET / on {per} cores per instance: memory mode, Redis mode, and 1 and 3 Redis-mode "
        f"instances behind nginx (Redis on core {redis_cpu}, nginx on {proxy_cpus}); load {os.getloadavg()[0]:.1f}")

    def run(port, pids):
        return tb.wrk(port, "/", conns, duration, server_pids=pids)

    with tb.Redis(redis_cpu) as redis:
        env = {"TARVO_REDIS": redis.url}
        with tb.Tarvo(args.tarvo, ["-quiet"], cpus=span(0, per)) as memory, \
                tb.Tarvo(args.tarvo, ["-quiet"], cpus=span(0, per), env=env) as shared:
            for server in (memory, shared):
                tb.expect_ok(server.port, "/")
            mem, red = paired(args.rounds, lambda: run(memory.port, [memory.proc.pid]),
                              lambda: run(shared.port, [shared.proc.pid]))
        table.compare(f"GET / Redis mode vs memory mode, {per} cores each, c={conns}", red, mem, target=0.5)

        instances = [tb.Tarvo(args.tarvo, ["-quiet"], cpus=span(i * per, per), env=env).start() for i in range(3)]
        try:
            with tb.Proxy([instances[0].port], 2, proxy_cpus) as one, \
                    tb.Proxy([t.port for t in instances], 2, proxy_cpus) as three:
                tb.expect_ok(one.port, "/")
                tb.expect_ok(three.port, "/")
                single, triple = paired(args.rounds, lambda: run(one.port, [instances[0].proc.pid]),
                                        lambda: run(three.port, [t.proc.pid for t in instances]))
        finally:
            for t in instances:
                t.cleanup()
    table.compare(f"GET / via nginx: 3 instances vs 1 ({per} cores each), c={conns}", triple, single)
    log(f"  load average after the fleet runs: {os.getloadavg()[0]:.1f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tarvo", required=True)
    p.add_argument("--hooks", required=True)
    p.add_argument("--hello", required=True)
    p.add_argument("--tmpl-bench", required=True)
    p.add_argument("--duration", default="5s")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--connections", type=int, default=256)
    p.add_argument("--views", type=int, default=1_000_000)
    p.add_argument("--only", default="hello,pages,flood,submissions,bruteforce,memory,startup,template,fleet")
    p.add_argument("--hostile-seconds", type=int, default=30)
    p.add_argument("--flood-settle", type=int, default=660)
    p.add_argument("--fleet-cores", type=int, default=2)
    args = p.parse_args()
    for k in ("tarvo", "hooks", "hello", "tmpl_bench"):
        setattr(args, k, os.path.abspath(getattr(args, k)))
    tb.raise_nofile()
    only = set(args.only.split(","))
    where = (f"pinned: the servers on CPUs {tb.server_cpus()}, wrk on {tb.client_cpus()}" if tb.PIN
             else f"{tb.io_threads()} CPUs shared by the servers and wrk")
    log(f"{where}; tarvo's I/O threads = nginx workers = {tb.io_threads()}; "
        f"wrk -t{tb.WRK_THREADS}, {args.duration} per run, {args.rounds} rounds of tarvo then its peer; "
        f"load {load()}")

    table = Table()
    if "hello" in only:
        hello(args, table, args.connections, args.duration)
    if "pages" in only:
        pages_and_files(args, table, args.connections, args.duration)
    if "flood" in only:
        flood.run(args.tarvo, table)
    if "submissions" in only:
        submissions(args, table, 10, 16)
    if "bruteforce" in only:
        brute_force(args, table, 30, 64)
    if "memory" in only:
        memory(args, table, args.views)
    if "startup" in only:
        startup_time(args, table, 20)
    if "template" in only:
        template(args, table)
    if "fleet" in only:
        fleet(args, table, args.connections, args.duration)
    if "hostile" in only:
        hostile.run(args.tarvo, table, seconds=args.hostile_seconds)
        hostile.page_flood(args.tarvo, table, seconds=args.hostile_seconds, settle=args.flood_settle)
    table.figure("load average at the end (1, 5, 15 min)", load(), f"{os.cpu_count()} CPUs")
    print()
    table.print()


if __name__ == "__main__":
    main()
