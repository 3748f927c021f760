"""Ledger benchmark (not a test): the online site on a fresh database with
100 accounts of 500 rows each, driven at steady rates of syncs (GETs, and
POSTs of a few changes) over loopback. Prints throughput and p50/p99 latency
per rate, beside a reference run of the same rate against a page file (the
HTTP layer alone), the highest rate held (p99 under 50 ms, 95% of the rate
reached), and the site's memory afterwards. Run it with bench/ledger.sh."""
import http.client
import json
import os
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "online"))
from online_site import HOST, LEDGER, JSON, Site, change, require_sandbox  # noqa: E402

ACCOUNTS = int(os.environ.get("ACCOUNTS", "100"))
ROWS = int(os.environ.get("ROWS", "500"))
SECONDS = float(os.environ.get("SECONDS", "10"))
RATES = [int(r) for r in os.environ.get("RATES", "100,200,400,800,1600").split(",")]
POST_SHARE = float(os.environ.get("POST_SHARE", "0.2"))
CHANGES_PER_POST = 3
WORKERS = 32
GOAL_P99_MS = 50


def memory_mib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values


def address(i):
    return f"10.{i // 62500 % 256}.{i // 250 % 250}.{i % 250 + 1}"


class Crew:
    """One account: its token and the revision of each row it holds."""

    def __init__(self, auth, revs):
        self.auth = auth
        self.revs = revs
        self.lock = threading.Lock()


def setup(site):
    crews = []
    for n in range(ACCOUNTS):
        auth = site.token(f"crew-{n}", "bench password")
        status, _, answer = site.sync(auth, [change(address(i), sw=f"交换机{i % 40}", port=str(i % 48 + 1),
                                                    note="三楼东侧走廊") for i in range(ROWS)])
        assert status == 200, answer
        crews.append(Crew(auth, {ip: row["rev"] for ip, row in answer["rows"].items()}))
    return crews


def drive(port, rate, seconds, make_request):
    """Sends requests at a steady rate from a pool of kept-alive connections;
    latency counts from the moment each request was due, so a site that
    falls behind shows it."""
    total = int(rate * seconds)
    start = time.monotonic() + 0.2
    next_slot = [0]
    slot_lock = threading.Lock()
    latencies, failures = {"GET": [], "POST": []}, [0]

    def worker():
        conn = http.client.HTTPConnection(HOST, port, timeout=30)
        rng = random.Random()
        while True:
            with slot_lock:
                i = next_slot[0]
                next_slot[0] += 1
            if i >= total:
                break
            due = start + i / rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            method, target, body, headers, done = make_request(rng)
            try:
                conn.request(method, target, body=body, headers=headers)
                res = conn.getresponse()
                data = res.read()
                ok = res.status == 200
                if ok and done:
                    done(data)
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection(HOST, port, timeout=30)
                ok = False
            latencies[method].append((time.monotonic() - due) * 1000)
            if not ok:
                failures[0] += 1
        conn.close()

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start

    def p99(values):
        values = sorted(values)
        return values[max(0, int(len(values) * 0.99) - 1)] if values else float("nan")

    every = latencies["GET"] + latencies["POST"]
    return {
        "rate": total / elapsed,
        "p50": statistics.median(every),
        "p99": p99(every),
        "p99 GET": p99(latencies["GET"]),
        "p99 POST": p99(latencies["POST"]),
        "failed": failures[0],
    }


def ledger_request(crews):
    def make(rng):
        crew = rng.choice(crews)
        if rng.random() >= POST_SHARE:
            return "GET", LEDGER, None, {"Authorization": crew.auth}, None
        with crew.lock:
            ips = rng.sample(sorted(crew.revs), CHANGES_PER_POST)
            changes = [change(ip, sw=f"交换机{rng.randrange(40)}", port=str(rng.randrange(1, 49)),
                              note="换过线", base=crew.revs[ip]) for ip in ips]

        def done(data):
            rows = json.loads(data)["rows"]
            with crew.lock:
                for ip in ips:
                    crew.revs[ip] = rows[ip]["rev"]

        body = json.dumps({"changes": changes}).encode()
        return "POST", LEDGER, body, {"Authorization": crew.auth, **JSON}, done
    return make


def page_request(rng):
    return "GET", "/app.js", None, {}, None


def main():
    require_sandbox()
    t = time.monotonic()
    site = Site(accounts=[(f"crew-{n}", "bench password") for n in range(ACCOUNTS)])
    site.started()
    crews = setup(site)
    print(f"set-up: {ACCOUNTS} accounts x {ROWS} rows in {time.monotonic() - t:.0f} s; "
          f"memory {memory_mib(site.proc.pid)['VmRSS']:.1f} MiB")
    print(f"{'rate/s':>7} {'ledger/s':>9} {'p50 ms':>7} {'p99 ms':>7} {'GET p99':>8} {'POST p99':>8} "
          f"{'failed':>6} | {'page/s':>7} {'p50 ms':>7} {'p99 ms':>7} | p50 ratio")
    held = 0
    try:
        for rate in RATES:
            ledger = drive(site.port, rate, SECONDS, ledger_request(crews))
            page = drive(site.port, rate, SECONDS, page_request)
            print(f"{rate:>7} {ledger['rate']:>9.1f} {ledger['p50']:>7.1f} {ledger['p99']:>7.1f} "
                  f"{ledger['p99 GET']:>8.1f} {ledger['p99 POST']:>8.1f} {ledger['failed']:>6} | {page['rate']:>7.1f} {page['p50']:>7.1f} {page['p99']:>7.1f} | "
                  f"{ledger['p50'] / page['p50']:.2f}")
            if ledger["p99"] < GOAL_P99_MS and ledger["rate"] >= 0.95 * rate and not ledger["failed"]:
                held = rate
            else:
                break
        mem = memory_mib(site.proc.pid)
        print(f"highest rate held (p99 < {GOAL_P99_MS} ms): {held}/s; "
              f"memory after: {mem['VmRSS']:.1f} MiB resident, {mem['VmHWM']:.1f} MiB peak")
    finally:
        site.stop()


if __name__ == "__main__":
    main()
