"""The online site under load from strangers: a burst of wrong logins beside
the crew's sync, page and login; a stop signal in the middle of a burst;
uploads that trickle in beside real syncs; many clients behind one proxy.
Real binary at its real password cost, loopback only (each address of
127.0.0.0/8 is a client of its own), inside the test sandbox."""
import base64
import json
import os
import signal
import socket
import sqlite3
import threading
import time
import unittest

from online_site import HOST, LEDGER, Site, change, require_sandbox

PORT = 8095
CREW = ("vantoor-crew", "long enough")


def basic(name, password):
    return "Basic " + base64.b64encode(f"{name}:{password}".encode()).decode()


def exchange(method, target, body=b"", headers=None, source=HOST, timeout=30, port=PORT):
    """One request on a fresh connection from `source`. Returns (status,
    headers, body, seconds taken); status 0 when the site closed or reset the
    connection without an answer."""
    begun = time.monotonic()
    head = f"{method} {target} HTTP/1.1\r\nHost: {HOST}:{port}\r\nConnection: close\r\n"
    for name, value in (headers or {}).items():
        head += f"{name}: {value}\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    data = b""
    try:
        with socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(head.encode() + b"\r\n" + body)
            while chunk := s.recv(65536):
                data += chunk
    except (ConnectionResetError, BrokenPipeError, socket.timeout):
        pass
    took = time.monotonic() - begun
    if not data.startswith(b"HTTP/1.1 "):
        return 0, {}, b"", took
    head, _, content = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), fields, content, took


def login(name, password, source=HOST, port=PORT):
    return exchange("POST", LEDGER + "?action=login", b"{}",
                    {"Authorization": basic(name, password), "Content-Type": "application/json"}, source, port=port)


def sync(auth, changes=None, source=HOST, port=PORT):
    if changes is None:
        return exchange("GET", LEDGER, headers={"Authorization": auth}, source=source, port=port)
    return exchange("POST", LEDGER, json.dumps({"changes": changes}).encode(),
                    {"Authorization": auth, "Content-Type": "application/json"}, source, port=port)


def burst_source(i):
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


class Burst:
    """`count` wrong logins from `addresses` addresses, each to an account
    name of its own (so that every one costs a password check), sent by a few
    threads at once. Records each answer's status, headers and the moment it
    came (seconds from the start)."""

    def __init__(self, count, addresses, threads=40, port=PORT):
        self.count, self.addresses, self.port = count, addresses, port
        self.answers = []
        self.lock = threading.Lock()
        self.next = 0
        self.begun = time.monotonic()
        self.threads = [threading.Thread(target=self._send, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def _send(self):
        while True:
            with self.lock:
                i = self.next
                self.next += 1
            if i >= self.count:
                return
            status, head, _, _ = login(f"guess-{i}", "wrong password", burst_source(i % self.addresses), self.port)
            with self.lock:
                self.answers.append((status, head, time.monotonic() - self.begun))

    def running(self):
        return any(t.is_alive() for t in self.threads)

    def join(self, timeout=300):
        for t in self.threads:
            t.join(timeout)
        return self.answers


class LoginBurst(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def test_the_crew_is_answered_while_a_burst_of_wrong_logins_runs(self):
        with Site(accounts=[CREW], port=PORT) as site:
            status, _, body, _ = login(*CREW)  # from now on a known address
            self.assertEqual(status, 200, body)
            auth = "Bearer " + json.loads(body)["token"]
            burst = Burst(240, 48)
            time.sleep(0.5)  # the queue is full by now
            self.assertTrue(burst.running())
            crew = [
                ("sync", lambda: sync(auth), 200),
                ("page", lambda: exchange("GET", "/"), 200),
                ("the crew's login from its known address", lambda: login(*CREW), 200),
            ]
            done = {}
            for name, call, _ in crew:
                status, _, _, took = call()
                done[name] = (status, took, time.monotonic() - burst.begun)
            answers = burst.join()
            last = max(at for _, _, at in answers)
            print("during the burst: " + ", ".join(f"{name} {took * 1000:.0f} ms" for name, (_, took, _) in done.items())
                  + f"; the burst's answers from {min(at for _, _, at in answers):.1f} s to {last:.1f} s")
            for name, _, expected in crew:
                with self.subTest(name):
                    status, took, at = done[name]
                    self.assertEqual(status, expected)
                    # Answered while the burst still ran, not behind it (how
                    # fast is measured by bench/floods.sh, not asserted here).
                    self.assertLess(at, last)
            with self.subTest("the burst's answers are spread, the turned-away ones at once"):
                statuses = [status for status, _, _ in answers]
                self.assertEqual(len(answers), 240)
                self.assertIn(401, statuses)
                turned = [(status, head) for status, head, _ in answers if status != 401]
                self.assertTrue(turned, "no login was turned away: the queue is not bounded")
                for status, head in turned:
                    self.assertIn(status, (429, 503))
                    self.assertIn("retry-after", head)
                first_checked = min(at for status, _, at in answers if status == 401)
                self.assertLess(first_checked, last / 2)


class StopDuringABurst(unittest.TestCase):
    """SIGTERM while logins queue and syncs commit: the site exits within its
    finishing deadline, and every sync it committed was answered."""

    FINISHING = 12  # the site's finishing deadline, seconds
    LAST_ANSWERS = 3

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def test_a_stop_is_bounded_and_commits_nothing_unanswered(self):
        site = Site(accounts=[CREW], port=PORT).started()
        self.addCleanup(site.stop)
        status, _, body, _ = login(*CREW)
        self.assertEqual(status, 200, body)
        auth = "Bearer " + json.loads(body)["token"]
        burst = Burst(600, 120)
        answered, lock, stop = {}, threading.Lock(), threading.Event()

        def syncing(n):
            i = 0
            while not stop.is_set():
                ip = f"10.{n}.{i // 250}.{i % 250 + 1}"
                status, _, _, _ = sync(auth, [change(ip)], source=f"127.1.0.{n + 1}")
                with lock:
                    answered[ip] = status
                i += 1

        syncers = [threading.Thread(target=syncing, args=(n,), daemon=True) for n in range(4)]
        for t in syncers:
            t.start()
        time.sleep(1.5)
        self.assertTrue(burst.running())
        signalled = time.monotonic()
        site.proc.send_signal(signal.SIGTERM)
        code = site.proc.wait(timeout=60)
        took = time.monotonic() - signalled
        stop.set()
        for t in syncers:
            t.join(30)
        burst.join(60)
        print(f"exit {code} {took:.1f} s after SIGTERM; {len(burst.answers)} logins answered, "
              f"{sum(1 for s in answered.values() if s == 200)} syncs committed and answered")
        self.assertEqual(code, 0)
        self.assertLess(took, self.FINISHING + self.LAST_ANSWERS + 2)
        # Every row in the ledger came from a sync answered 200.
        with sqlite3.connect(site.db) as db:
            stored = {ip for (ip,) in db.execute("SELECT DISTINCT ip FROM rows")}
        unanswered = sorted(ip for ip in stored if answered.get(ip) != 200)
        self.assertEqual(unanswered, [])
        # No password was checked for a login that got no answer.
        failed_lines = site.stderr().decode("utf-8", "replace").count("登录失败")
        self.assertLessEqual(failed_lines, sum(1 for status, _, _ in burst.answers if status == 401))


class TricklingUploads(unittest.TestCase):
    """Uploads that trickle in from one address, beside the crew's real syncs
    and logins from others: the real ones succeed."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def trickle(self, auth, source, stop, results, length=2 * 1024 * 1024, chunked=False):
        """Sends a sync head announcing `length` bytes and then 4 KiB at a
        time, reconnecting when closed, until `stop`; records the site's
        verdict on each connection: its status, or 0 when it closed or reset
        the connection without one. A connection the client leaves at `stop`
        before any answer came has no verdict and is not recorded."""
        head = (f"POST {LEDGER} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nContent-Type: application/json\r\n"
                f"Authorization: {auth}\r\n")
        head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else f"Content-Length: {length}\r\n\r\n"
        piece = b"1000\r\n" + b"[" * 4096 + b"\r\n" if chunked else b"[" * 4096
        while not stop.is_set():
            data, left = b"", False
            try:
                with socket.create_connection((HOST, PORT), timeout=10, source_address=(source, 0)) as s:
                    s.sendall(head.encode())
                    s.settimeout(0.5)
                    while True:
                        try:
                            chunk = s.recv(4096)
                        except socket.timeout:
                            if stop.is_set():
                                left = not data
                                break
                            s.sendall(piece)
                            continue
                        if not chunk:
                            break
                        data += chunk
            except OSError:
                time.sleep(0.1)
            if not left:
                results.append(int(data.split()[1]) if data.startswith(b"HTTP/1.1 ") else 0)

    def test_real_syncs_and_logins_pass_trickling_uploads(self):
        with Site(accounts=[CREW], port=PORT) as site:
            status, _, body, _ = login(*CREW)
            auth = "Bearer " + json.loads(body)["token"]
            cases = [
                # (attacker, its bearer, chunked, the status it gets)
                ("an unknown bearer", "Bearer " + "0" * 64, False, 401),
                ("an unknown bearer, chunked", "Bearer " + "0" * 64, True, 401),
                ("the crew's own bearer from one address", auth, False, None),
            ]
            for name, bearer, chunked, expected in cases:
                with self.subTest(name):
                    stop, results = threading.Event(), []
                    trickling = [threading.Thread(target=self.trickle,
                                                  args=(bearer, "127.0.9.9", stop, results),
                                                  kwargs={"chunked": chunked}, daemon=True) for _ in range(16)]
                    for t in trickling:
                        t.start()
                    time.sleep(1)
                    real = []
                    for n in range(6):
                        source = f"127.0.8.{n + 1}"
                        real.append(sync(auth, [change(f"10.9.{n}.1", note=name)], source=source)[0])
                        real.append(login(*CREW, source=source)[0])
                    stop.set()
                    for t in trickling:
                        t.join(30)
                    print(f"{name}: the trickling uploads got {sorted(set(results))}; the real ones {sorted(set(real))}")
                    self.assertEqual(real, [200] * len(real))
                    if expected is not None:
                        self.assertTrue(results)
                        self.assertEqual(set(results), {expected})


class BehindAProxy(unittest.TestCase):
    """Behind a proxy on the machine every connection comes from it: the
    proxy is never capped as one client, each forwarded client is."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def held(self, count, forwarded):
        """`count` kept-alive connections from the proxy (127.0.0.1), each
        having been answered a page for client `forwarded(i)`; returns how
        many are still open after one more request each."""
        conns = []
        for i in range(count):
            s = socket.create_connection((HOST, PORT), timeout=10)
            conns.append(s)
            s.sendall(f"GET /icon.svg HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nX-Forwarded-For: {forwarded(i)}\r\n\r\n"
                      .encode())
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))
        alive = 0
        for i, s in enumerate(conns):
            try:
                s.sendall(f"GET /icon.svg HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nX-Forwarded-For: {forwarded(i)}\r\n\r\n"
                          .encode())
                alive += s.recv(65536).startswith(b"HTTP/1.1 200")
            except OSError:
                pass
        for s in conns:
            s.close()
        return alive

    def test_the_proxy_is_not_one_client(self):
        with Site("-behind-proxy", accounts=[CREW], port=PORT):
            cases = [
                ("forty clients through the proxy", lambda i: f"203.0.113.{i + 1}", 40),
                ("one client through the proxy, past its cap", lambda i: "203.0.113.7", 32),
            ]
            for name, forwarded, alive in cases:
                with self.subTest(name):
                    self.assertEqual(self.held(40, forwarded), alive)


if __name__ == "__main__":
    unittest.main()
