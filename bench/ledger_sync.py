"""Ledger benchmark (not a test), in two parts, over loopback:

1. The bare sync of an unchanged book beside a file: one account of 500
   rows, wrk driving GETs of its sync answer at 16 and 64 connections,
   side by side with nginx serving the very same bytes as a file with one
   worker process and with two, one after the other in the same run;
   prints requests/s of each and the ratio to the faster nginx. The site
   runs as behind its TLS front, each wrk thread a client of its own
   (X-Forwarded-For), so that no client holds more connections than the
   site lets one hold; a last row shows 64 connections from one address,
   where the site's cap closes the longest idle ones as new ones come.
2. The online site on a fresh database with 100 accounts of 500 rows each,
   driven at steady rates of syncs (GETs, and POSTs of a few changes).
   Prints throughput and p50/p99 latency per rate, beside a reference run
   of the same rate against a page file (the HTTP layer alone), the highest
   rate held (p99 under 50 ms, 95% of the rate reached), and the site's
   memory afterwards.

Run it with bench/ledger.sh. PARTS=file or PARTS=rates runs one part."""
import atexit
import functools
import http.client
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "online"))
from online_site import HOST, LEDGER, JSON, Site, change, require_sandbox  # noqa: E402

ACCOUNTS = int(os.environ.get("ACCOUNTS", "100"))
ROWS = int(os.environ.get("ROWS", "500"))
SECONDS = float(os.environ.get("SECONDS", "10"))
RATES = [int(r) for r in os.environ.get("RATES", "100,200,400,800,1600").split(",")]
POST_SHARE = float(os.environ.get("POST_SHARE", "0.2"))
PARTS = os.environ.get("PARTS", "file,rates").split(",")
WRK_SECONDS = int(os.environ.get("WRK_SECONDS", "5"))
WRK_CONNECTIONS = [int(c) for c in os.environ.get("WRK_CONNECTIONS", "16,64").split(",")]
# Connections the site lets one client hold (its per-client cap).
CLIENT_CONNECTIONS = 32
NGINX_PORT = 8181  # and the next one up: one port per worker count
NGINX_WORKERS = [1, 2]
GOAL_RATIO = 0.8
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
    falls behind shows it. `port` may be a list: the connections are spread
    over those site processes."""
    ports = port if isinstance(port, (list, tuple)) else [port]
    total = int(rate * seconds)
    start = time.monotonic() + 0.2
    next_slot = [0]
    slot_lock = threading.Lock()
    latencies, failures = {"GET": [], "POST": []}, [0]

    def worker(port):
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

    threads = [threading.Thread(target=worker, args=(ports[n % len(ports)],)) for n in range(WORKERS)]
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


NGINX_CONF = """daemon off;
master_process on;
worker_processes {workers};
user root;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    server {{
        listen 127.0.0.1:{port};
        root {folder}/files;
        location / {{ default_type "application/json; charset=utf-8"; }}
    }}
}}
"""


# Each wrk thread forwards for an address of its own, as a TLS front
# forwards for each crew member.
CLIENT_PER_THREAD = """
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  wrk.headers["X-Forwarded-For"] = "198.51.100." .. id
end
"""


@functools.cache
def clients_script():
    with tempfile.NamedTemporaryFile("w", prefix="vantoor-clients-", suffix=".lua", delete=False) as f:
        f.write(CLIENT_PER_THREAD)
    atexit.register(os.unlink, f.name)
    return f.name


def wrk(url, connections, headers=(), one_address=False):
    """Requests/s that wrk reached, and how many answers were not 2xx. Its
    threads each hold at most a client's share of the connections and
    forward for a client of their own, unless all come from one address."""
    threads = max(2, -(-connections // CLIENT_CONNECTIONS))
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{WRK_SECONDS}s", "--latency"]
    for h in headers:
        args += ["-H", h]
    if not one_address:
        args += ["-s", clients_script()]
    out = subprocess.run(args + [url], capture_output=True, text=True, timeout=WRK_SECONDS + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return rate, int(bad.group(1)) if bad else 0


def start_nginx(folder, workers, port, answer):
    conf = os.path.join(folder, f"nginx-{workers}.conf")
    state = os.path.join(folder, f"state-{workers}")
    os.makedirs(state, exist_ok=True)
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(folder=state, port=port, workers=workers).replace(
            f"root {state}/files", f"root {folder}/files"))
    nginx = subprocess.Popen(["nginx", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            c = http.client.HTTPConnection(HOST, port, timeout=5)
            c.request("GET", "/ledger.json")
            assert c.getresponse().read() == answer
            c.close()
            return nginx
        except OSError:
            if time.monotonic() > deadline:
                nginx.terminate()
                raise
            time.sleep(0.1)


def versus_file():
    """The bare sync of one 500-row book against nginx serving its bytes,
    with one worker process and with two: on a machine with few processors,
    where wrk takes one of them, one worker is often the faster, so the
    faster of the two is the reference."""
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print("wrk or nginx missing (scripts/setup.sh installs them): the file comparison is skipped")
        return
    site = Site("-behind-proxy", accounts=[("crew-file", "bench password")]).started()
    folder = tempfile.mkdtemp(prefix="vantoor-nginx-")
    servers = []
    try:
        auth = site.token("crew-file", "bench password")
        status, _, _ = site.sync(auth, [change(address(i), sw=f"交换机{i % 40}", port=str(i % 48 + 1),
                                               note="三楼东侧走廊") for i in range(ROWS)])
        assert status == 200
        conn = http.client.HTTPConnection(HOST, site.port, timeout=30)
        conn.request("GET", LEDGER, headers={"Authorization": auth})
        answer = conn.getresponse().read()
        conn.close()
        os.makedirs(os.path.join(folder, "files"))
        with open(os.path.join(folder, "files", "ledger.json"), "wb") as f:
            f.write(answer)
        ports = {}
        for n, workers in enumerate(NGINX_WORKERS):
            ports[workers] = NGINX_PORT + n
            servers.append(start_nginx(folder, workers, ports[workers], answer))
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"the bare sync of {ROWS} rows ({len(answer):,} bytes) against nginx serving them as a file, "
              f"wrk {WRK_SECONDS} s each, load average {load} at the start:")
        nginx_heads = " ".join(f"{f'nginx×{w}/s':>10}" for w in NGINX_WORKERS)
        print(f"{'conns':>5} {'ledger/s':>10} {nginx_heads} {'ratio':>6} {'non-2xx':>8}")
        ledger_url = f"http://{HOST}:{site.port}{LEDGER}"
        best = {}
        for connections in WRK_CONNECTIONS:
            ledger, bad = wrk(ledger_url, connections, [f"Authorization: {auth}"])
            files = {}
            for workers in NGINX_WORKERS:
                files[workers], file_bad = wrk(f"http://{HOST}:{ports[workers]}/ledger.json", connections)
                bad += file_bad
            best[connections] = max(files.values())
            ratio = ledger / best[connections]
            figures = " ".join(f"{files[w]:>10.0f}" for w in NGINX_WORKERS)
            print(f"{connections:>5} {ledger:>10.0f} {figures} {ratio:>6.2f} {bad:>8}"
                  f"  {'goal met' if ratio >= GOAL_RATIO else f'below the goal of {GOAL_RATIO}'}"
                  f" (against the faster nginx)")
        crowd = max(WRK_CONNECTIONS)
        if crowd > CLIENT_CONNECTIONS:
            ledger, bad = wrk(ledger_url, crowd, [f"Authorization: {auth}"], one_address=True)
            print(f"{crowd:>5} {ledger:>10.0f}  from one address, over its cap of {CLIENT_CONNECTIONS}: "
                  f"{ledger / best[crowd]:.2f} of the faster nginx above, "
                  f"{bad} answered 503 while all its connections were busy")
    finally:
        for nginx in servers:
            nginx.terminate()
            nginx.wait(timeout=10)
        site.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    require_sandbox()
    if "file" in PARTS:
        versus_file()
    if "rates" in PARTS:
        sweep()


def sweep():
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
