"""The online site against a stranger's requests: one decision per request on
its cleaned path, bodies refused unread where a route takes none, the bytes
of bodies bounded for the process, and connection slots that one client
cannot fill. Real binary, loopback only, inside the test sandbox."""
import base64
import contextlib
import socket
import statistics
import threading
import time
import unittest

from online_site import BINARY, HOST, LEDGER, Site, request, require_sandbox
from service import resident_kib

PORT = 8090
FLOOD_BODY = 2 * 1024 * 1024 - 1


def sanitized(binary):
    """Whether the binary carries a sanitizer's runtime, whose shadow memory
    adds several times the memory the program itself touches."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__tsan_init" in data or b"__asan_init" in data


def connect(source=HOST, timeout=5):
    """A connection from `source`: any address in 127.0.0.0/8 is a client of its own."""
    return socket.create_connection((HOST, PORT), timeout=timeout, source_address=(source, 0))


def head_answer(head, timeout=3):
    """Sends only a request head that announces a body, never the body; returns
    (status line, whether the site closed the connection)."""
    with connect(timeout=timeout) as s:
        s.sendall(head)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data.split(b"\r\n", 1)[0].decode(), True
                data += chunk
        except (socket.timeout, ConnectionResetError):
            return data.split(b"\r\n", 1)[0].decode(), False


def page_time(source=HOST):
    """Seconds for GET / on a new connection from `source`."""
    begun = time.monotonic()
    with connect(source, timeout=5) as s:
        s.sendall(f"GET / HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert data.startswith(b"HTTP/1.1 200"), data[:100]
    return time.monotonic() - begun


@contextlib.contextmanager
def half_sent_requests(count, source):
    """`count` connections from `source`, each holding half a request line."""
    held = []
    try:
        for _ in range(count):
            s = connect(source)
            s.sendall(b"GET / HT")
            held.append(s)
        yield
    finally:
        for s in held:
            s.close()


def flood_heads():
    """The heads of the body floods: to the page, which takes no body, and to
    the sync with a well-formed (unknown) token, which does."""
    host = f"Host: {HOST}:{PORT}\r\n"
    return [
        ("page", f"POST / HTTP/1.1\r\n{host}"),
        ("sync", f"POST {LEDGER} HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                 f"Authorization: Bearer {'b' * 64}\r\n"),
    ]


def body_flood(head, pid, clients=500):
    """`clients` clients, each from an address of its own, send a body of
    FLOOD_BODY bytes after `head` while the page is polled from another.
    Returns the site's peak resident KiB and the polls' times in seconds."""
    data = f"{head}Content-Length: {FLOOD_BODY}\r\n\r\n".encode() + b"[" * FLOOD_BODY
    peak, times = resident_kib(pid), []

    def send(i):
        try:
            with connect(f"127.0.{1 + i // 250}.{1 + i % 250}", timeout=15) as s:
                s.sendall(data)
                s.recv(100)
        except OSError:
            pass  # refused and closed: what the site may do

    senders = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(clients)]
    for t in senders:
        t.start()
    while any(t.is_alive() for t in senders):
        peak = max(peak, resident_kib(pid))
        times.append(page_time())
        time.sleep(0.05)
    for t in senders:
        t.join(30)
    return peak, times


class Attacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.site = Site(accounts=[("vantoor-crew", "long enough")], port=PORT).started()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def test_each_request_is_screened_on_its_cleaned_path(self):
        # Each head announces a body that never comes: the answer must not wait
        # for it, and an escaped name is screened like the plain one.
        host = f"Host: {HOST}:{PORT}\r\n"
        bearer = "Authorization: Bearer " + "a" * 64 + "\r\n"
        json = "Content-Type: application/json\r\n"
        cases = [
            (f"POST {path} HTTP/1.1\r\n{host}Origin: https://evil.example\r\n{json}", "403")
            for path in (LEDGER, "/.netlify/functions/%6cedger", "/.netlify/%66unctions/%6C%65dger")
        ] + [
            (f"POST /.netlify/functions/%6cedger HTTP/1.1\r\n{host}{json}", "401"),  # sync without a token
            (f"POST /.netlify/functions/%6cedger HTTP/1.1\r\n{host}Content-Type: text/plain\r\n{bearer}", "415"),
            (f"POST /.netlify/functions/%6cedger?action=drop HTTP/1.1\r\n{host}{json}", "400"),
        ] + [
            (f"{method} {path} HTTP/1.1\r\n{host}", status)
            for path in ("/", "/app.js", "/downloads/x.zip", "/%64ownloads/x.zip")
            for method, status in (("GET", "413"), ("POST", "405"))
        ] + [
            (f"GET /.netlify/functions/%6cedger HTTP/1.1\r\n{host}{bearer}", "413"),
        ]
        for head, status in cases:
            with self.subTest(head.split("\r\n")[0] + " " + status):
                line, closed = head_answer(f"{head}Content-Length: 100000\r\n\r\n".encode())
                self.assertTrue(line.startswith("HTTP/1.1 " + status), line)
                self.assertTrue(closed)

    def test_only_exactly_chunked_frames_a_body(self):
        # Read as "no body", the request pipelined behind would be answered.
        host = f"Host: {HOST}:{PORT}\r\n"
        behind = f"GET /app.js HTTP/1.1\r\n{host}\r\n".encode()
        cases = [
            ("gzip", "501"), ("xchunked", "501"), ("chunked, identity", "501"), ("gzip, chunked", "501"),
            ("chunked\r\nTransfer-Encoding: chunked", "400"),
        ]
        for coding, status in cases:
            with self.subTest(coding):
                head = f"POST {LEDGER} HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                with connect() as s:
                    s.sendall(f"{head}Transfer-Encoding: {coding}\r\n\r\n0\r\n\r\n".encode() + behind)
                    data = b""
                    while chunk := s.recv(65536):
                        data += chunk
                self.assertTrue(data.startswith(f"HTTP/1.1 {status}".encode()), data[:100])
                self.assertEqual(data.count(b"HTTP/1.1 "), 1, "the request behind it was answered")

    def test_a_login_body_is_small(self):
        head = (f"POST {LEDGER}?action=login HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
                "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n").encode()
        line, closed = head_answer(head)
        self.assertTrue(line.startswith("HTTP/1.1 400"), line)
        self.assertTrue(closed)
        # "{}" with credentials still logs in, on the escaped path as well.
        status, _, answer = self.site.login("vantoor-crew", "long enough")
        self.assertEqual(status, 200, answer)

    def test_escaped_logins_run_off_the_connection_threads(self):
        # Each login hashes the password (about a tenth of a second); run on a
        # connection thread, a few at once hold up the page for everyone.
        auth = "Basic " + base64.b64encode(b"vantoor-crew:long enough").decode()
        stop = threading.Event()

        def guess(n):
            while not stop.is_set():
                request("POST", "/.netlify/functions/%6cedger?action=login", b"{}",
                        {"Authorization": auth, "Content-Type": "application/json"}, port=PORT, timeout=30)

        guessers = [threading.Thread(target=guess, args=(n,), daemon=True) for n in range(4)]
        for g in guessers:
            g.start()
        try:
            time.sleep(0.5)
            times = [page_time() for _ in range(10)]
        finally:
            stop.set()
            for g in guessers:
                g.join(60)
        print(f"GET / during escaped logins: median {statistics.median(times) * 1000:.0f} ms,"
              f" max {max(times) * 1000:.0f} ms")
        # Generous: hashing on a connection thread made the median about 0.7 s.
        self.assertLess(statistics.median(times), 0.3)

    def test_a_flood_of_bodies_holds_little_memory(self):
        # 500 clients each send 2 MiB - 1 bytes: to the page and to the sync.
        for name, head in flood_heads():
            with self.subTest(name):
                before = resident_kib(self.site.proc.pid)
                peak, times = body_flood(head, self.site.proc.pid)
                print(f"{name} flood: resident {before // 1024} -> peak {peak // 1024} MiB;"
                      f" GET / max {max(times, default=0) * 1000:.0f} ms over {len(times)}")
                # Unbounded, the bodies took about 1 GiB; the goal is 128 MiB in all.
                if sanitized(BINARY):
                    self.assertLess(peak - before, 384 * 1024)
                else:
                    self.assertLess(peak, 128 * 1024)
                # The page is answered throughout (each poll within its 5 s);
                # its latency is a figure printed above, not a test.
                self.assertTrue(times)

    def test_one_client_cannot_fill_the_slots(self):
        # 700 connections from one client, each half a request line, and then
        # the page from another client and from that client itself.
        with half_sent_requests(700, "127.0.0.2"):
            for source in ("127.0.0.1", "127.0.0.2"):
                with self.subTest(source):
                    took = page_time(source)
                    print(f"GET / from {source} beside 700 half-sent requests: {took * 1000:.0f} ms")
                    # Generous: waiting for a header deadline to free a slot takes 4 s.
                    self.assertLess(took, 2.0)


if __name__ == "__main__":
    unittest.main()
