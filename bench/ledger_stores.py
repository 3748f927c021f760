"""Ledger benchmark across its stores (not a test), all in one run over
loopback: SQLite, PostgreSQL behind one site process, and PostgreSQL
behind two site processes on one database (a PostgreSQL 15 started here as
the tests start theirs, tests/online/postgres.py).

1. The bare sync of an unchanged 500-row book with wrk at 16 and 64
   connections, beside nginx serving the same bytes as a file; with two
   processes the connections are split between them (two wrk at once,
   their rates summed). The goal is 0.6x nginx or more with PostgreSQL.
   The sites run as behind their TLS front, each wrk thread forwarding for
   a client of its own (as bench/ledger_sync.py does).
2. Steady mixed traffic of 100 accounts (syncs, a share of them posting
   changes) at rising rates: p50/p99 per rate and the highest rate held
   with p99 under 50 ms, for each of the three.

Run it with bench/ledger.sh (after bench/ledger_sync.py). PARTS and the other
settings are those of bench/ledger_sync.py."""
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "online"))
import ledger_sync as bench  # noqa: E402
from online_site import HOST, LEDGER, Site, account, change, require_sandbox  # noqa: E402
from postgres import Postgres, available  # noqa: E402

GOAL_RATIO = 0.6
PASSWORD = "bench password"
PORTS = (8080, 8081)


class Store:
    """One column: the site processes on one ledger."""

    def __init__(self, name, processes, uri=None):
        self.name, self.processes, self.uri = name, processes, uri

    def start(self, accounts):
        if self.uri is None:
            first = Site("-behind-proxy", accounts=accounts, port=PORTS[0])
            self.sites = [first]
        else:
            for name, password in accounts:
                done = account(self.uri, name, password)
                assert done.returncode == 0, done.stderr.decode()
            self.sites = [Site("-behind-proxy", db=self.uri, port=port) for port in PORTS[:self.processes]]
        for site in self.sites:
            site.started()
        return self.sites

    def stop(self):
        for site in self.sites:
            site.stop()


def stores():
    out = [Store("SQLite", 1)]
    if not available():
        print("PostgreSQL 15 missing (scripts/setup.sh installs it): only SQLite is measured")
        return out, None
    server = Postgres(port=5432)
    for name, processes in (("PostgreSQL x1", 1), ("PostgreSQL x2", 2)):
        out.append(Store(name, processes, server.uri(server.new_database())))
    return out, server


def wrk_split(ports, connections, auth):
    """wrk against each process at once, connections split evenly; rates summed."""
    results = [None] * len(ports)

    def one(i, port):
        results[i] = bench.wrk(f"http://{HOST}:{port}{LEDGER}", connections // len(ports),
                               [f"Authorization: {auth}"])

    threads = [threading.Thread(target=one, args=(i, p)) for i, p in enumerate(ports)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(r[0] for r in results), sum(r[1] for r in results)


def versus_file(columns):
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print("wrk or nginx missing: the file comparison is skipped")
        return
    name = ("crew-file", PASSWORD)
    book = [change(bench.address(i), sw=f"交换机{i % 40}", port=str(i % 48 + 1), note="三楼东侧走廊")
            for i in range(bench.ROWS)]
    rates = {}  # (store, connections) -> (rate, bad)
    answer = None
    for store in columns:
        sites = store.start([name])
        try:
            auth = sites[0].token(*name)
            assert sites[0].sync(auth, book)[0] == 200
            conn = http.client.HTTPConnection(HOST, sites[0].port, timeout=30)
            conn.request("GET", LEDGER, headers={"Authorization": auth})
            answer = conn.getresponse().read()
            conn.close()
            for connections in bench.WRK_CONNECTIONS:
                rates[store.name, connections] = wrk_split([s.port for s in sites], connections, auth)
        finally:
            store.stop()
    folder = tempfile.mkdtemp(prefix="vantoor-nginx-")
    servers = []
    try:
        os.makedirs(os.path.join(folder, "files"))
        with open(os.path.join(folder, "files", "ledger.json"), "wb") as f:
            f.write(answer)
        ports = {}
        for n, workers in enumerate(bench.NGINX_WORKERS):
            ports[workers] = bench.NGINX_PORT + n
            servers.append(bench.start_nginx(folder, workers, ports[workers], answer))
        print(f"\nthe bare sync of {bench.ROWS} rows ({len(answer):,} bytes) per store, requests/s and the ratio "
              f"to the faster nginx serving the same bytes (one worker process or two; goal for PostgreSQL "
              f">= {GOAL_RATIO}), wrk {bench.WRK_SECONDS} s:")
        print(f"{'conns':>5} {'nginx/s':>9} " + " ".join(f"{s.name:>22}" for s in columns))
        for connections in bench.WRK_CONNECTIONS:
            file = max(bench.wrk(f"http://{HOST}:{ports[w]}/ledger.json", connections)[0]
                       for w in bench.NGINX_WORKERS)
            cells = []
            for store in columns:
                rate, bad = rates[store.name, connections]
                cells.append(f"{rate:>9.0f} {rate / file:>5.2f}x{'' if not bad else f' {bad} bad':>6}")
            print(f"{connections:>5} {file:>9.0f} " + " ".join(f"{c:>22}" for c in cells))
    finally:
        for nginx in servers:
            nginx.terminate()
            nginx.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)


def sweep(columns):
    print(f"\nsteady mixed traffic, {bench.ACCOUNTS} accounts x {bench.ROWS} rows, "
          f"{int(bench.POST_SHARE * 100)}% posts, {bench.SECONDS:.0f} s per rate:")
    print(f"{'store':>14} {'rate/s':>7} {'done/s':>7} {'p50 ms':>7} {'p99 ms':>7} {'failed':>6}")
    held = {}
    for store in columns:
        sites = store.start([(f"crew-{n}", PASSWORD) for n in range(bench.ACCOUNTS)])
        try:
            crews = bench.setup(sites[0])
            held[store.name] = 0
            for rate in bench.RATES:
                r = bench.drive([s.port for s in sites], rate, bench.SECONDS, bench.ledger_request(crews))
                print(f"{store.name:>14} {rate:>7} {r['rate']:>7.1f} {r['p50']:>7.1f} {r['p99']:>7.1f} "
                      f"{r['failed']:>6}")
                if r["p99"] < bench.GOAL_P99_MS and r["rate"] >= 0.95 * rate and not r["failed"]:
                    held[store.name] = rate
                else:
                    break
        finally:
            store.stop()
    print(f"highest rate held (p99 < {bench.GOAL_P99_MS} ms): " +
          ", ".join(f"{name} {rate}/s" for name, rate in held.items()))


def main():
    require_sandbox()
    columns, server = stores()
    try:
        if "file" in bench.PARTS:
            versus_file(columns)
        if "rates" in bench.PARTS:
            sweep(columns)
    finally:
        if server:
            server.remove()


if __name__ == "__main__":
    main()
