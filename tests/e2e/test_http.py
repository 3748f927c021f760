"""The local web service over the wire: guard, framing, body limit, time-outs,
bounded memory and connections, and that no client can hold up another."""
import json
import resource
import select
import socket
import threading
import time
import unittest

from service import (HOST, PAGE_HEADERS, PORT, Service, get_json, raw_exchange, request, require_sandbox,
                     resident_kib)

LIMIT = 2 * 1024 * 1024
svc = None


def setUpModule():
    global svc
    # The descriptor limit a desktop session gives a program.
    svc = Service(prefix=("prlimit", "--nofile=1024:1024", "--")).started()


def tearDownModule():
    svc.stop()


def status_line(data):
    return data.split(b"\r\n", 1)[0].decode()


class Framing(unittest.TestCase):
    def test_state_answer_framing(self):
        status, headers, body = request("GET", "/api/state")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertTrue(body.endswith(b"}\n") and not body.endswith(b"\n\n"))
        self.assertNotIn(b" ", body)

    def test_head_has_headers_without_body(self):
        status, headers, body = request("HEAD", "/api/state")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")

    def test_guard_refusal_on_the_wire(self):
        status, headers, body = request("GET", "/", headers={"Host": "localhost:17671"})
        self.assertEqual((status, body.decode()), (403, "请用启动工具自动打开的网页\n"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertNotIn("content-security-policy", headers)

    def test_keep_alive_serves_several_requests(self):
        one = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\n\r\n"
        last = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nConnection: close\r\n\r\n"
        data = raw_exchange(one + one + last)
        self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 3)

    def test_malformed_request_line_gets_400(self):
        data = raw_exchange(b"NOT A REQUEST\r\n\r\n")
        self.assertTrue(status_line(data).startswith("HTTP/1.1 400"), data)


class BodyLimit(unittest.TestCase):
    def post(self, body, extra=b""):
        head = (b"POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nX-Rorar-Client: 1\r\n"
                b"Content-Type: application/json\r\n" + extra +
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        then = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nConnection: close\r\n\r\n"
        return raw_exchange(head + body + then, timeout=10)

    def test_exactly_the_limit_is_read_one_more_byte_is_not(self):
        # A plan with an unknown method: read in full, then refused for its method,
        # so no session starts.
        value = b'{"method":"x"}'
        exact = self.post(value + b" " * (LIMIT - len(value)))
        self.assertIn("请选一种查摄像机的办法".encode(), exact)
        self.assertEqual(exact.count(b"HTTP/1.1 "), 2, "the connection stays open after it")

        over = self.post(value + b" " * (LIMIT + 1 - len(value)))
        self.assertIn("IP 没填好，请照示例再填一次".encode(), over)
        self.assertEqual(over.count(b"HTTP/1.1 "), 1, "the connection is closed after the answer")

    def test_chunked_body_over_the_limit(self):
        chunk = b" " * 65536
        body = b"".join(b"%x\r\n" % len(chunk) + chunk + b"\r\n" for _ in range(LIMIT // len(chunk) + 1))
        head = (b"POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nX-Rorar-Client: 1\r\n"
                b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        data = raw_exchange(head + b'e\r\n{"method":"x"}\r\n' + body + b"0\r\n\r\n", timeout=10)
        self.assertTrue(status_line(data).startswith("HTTP/1.1 400"), data[:200])
        self.assertIn("IP 没填好，请照示例再填一次".encode(), data)

    def test_bodies_that_are_not_one_plan(self):
        cases = [b"", b"{", b'{"mode":"range"} {}', b'{"mode":"range"}x', b'{"bogus":1}',
                 b'{"port":1.5}', b'{"ips":"10.0.0.1"}', b"[]"]
        for body in cases:
            with self.subTest(body=body):
                status, _, answer = request("POST", "/api/start", body=body, headers=PAGE_HEADERS)
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(answer), {"error": "IP 没填好，请照示例再填一次"})

class Edges(unittest.TestCase):
    """Requests at the edges of the reading rules and of the routing."""

    def test_table(self):
        _, book = get_json("/api/labels")
        version = json.dumps(book["version"]).encode()
        row = b'{"10.0.0.9":{"sw":"S1","port":"1","note":"\\ud800","rev":"","dirty":false,"at":0}}'
        cases = [
            # A repeated member takes its last value, and null is the zero value.
            ("rows, then rows null", "POST", "/api/labels", b'{"version":' + version + b',"rows":' + row +
             b',"rows":null}', 400, "记录没读出来，或已超过 4096 条"),
            ("ips, then ips null", "POST", "/api/start",
             b'{"mode":"list","ips":["10.0.0.9"],"ips":null,"method":"icmp"}', 400, None),
            # A lone surrogate escape reads as U+FFFD (the stored row shows it).
            ("lone surrogate", "POST", "/api/labels", b'{"version":' + version + b',"rows":' + row + b'}', 200,
             None),
            # A file asked for as a folder names nothing.
            ("file as folder", "GET", "/app.js/", None, 404, "404 page not found"),
            # Absolute form: the authority is the host the guard checks.
            ("absolute form", "GET", "http://127.0.0.1:17671/api/state", None, 200, None),
            ("absolute form, other authority", "GET", "http://localhost:17671/api/state", None, 403,
             "请用启动工具自动打开的网页"),
            ("absolute form, escaped label path", "GET", "http://127.0.0.1:17671/api/%6cabels", None, 200, None),
        ]
        for name, method, target, body, status, message in cases:
            with self.subTest(name):
                got, headers, answer = request(method, target, body=body, headers=PAGE_HEADERS)
                self.assertEqual(got, status, answer)
                if message and headers["content-type"].startswith("application/json"):
                    self.assertEqual(json.loads(answer)["error"], message)
                elif message:
                    self.assertEqual(answer.decode(), message + "\n")
        _, state = get_json("/api/state")
        self.assertEqual(state["session"], 0, "no plan started a session")
        _, book = get_json("/api/labels")
        self.assertEqual(book["rows"]["10.0.0.9"]["note"], "\ufffd")

    def test_guard_refuses_before_the_body(self):
        # The announced body never comes; the refusal does not wait for it.
        head = (b"POST /api/labels HTTP/1.1\r\nHost: localhost:17671\r\nX-Rorar-Client: 1\r\n"
                b"Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n")
        with socket.create_connection((HOST, PORT), timeout=3) as s:
            s.sendall(head)
            answer = s.recv(65536)
        self.assertTrue(status_line(answer).startswith("HTTP/1.1 403"), answer)
        self.assertIn("请用启动工具自动打开的网页".encode(), answer)


def assert_polls_answered(test, polls, timeout):
    """Each of `polls` new polls of the state is answered within `timeout`."""
    for _ in range(polls):
        status, _, _ = request("GET", "/api/state", timeout=timeout)
        test.assertEqual(status, 200)


class Bounds(unittest.TestCase):
    def test_framing_that_never_ends_holds_no_memory(self):
        chunked = (b"POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nX-Rorar-Client: 1\r\n"
                   b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        endless = b"1" * (32 * 1024 * 1024)
        cases = [("header", b"GET / HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nX: " + endless, "431"),
                 ("chunk-size line", chunked + endless, "400"),
                 ("chunk extension", chunked + b"1;x=" + endless, "400"),
                 ("trailer", chunked + b"1\r\n{\r\n0\r\nX: " + endless, "400")]
        before = resident_kib(svc.proc.pid)
        for name, data, status in cases:
            with self.subTest(name):
                answer = raw_exchange(data, timeout=10)
                self.assertTrue(status_line(answer).startswith("HTTP/1.1 " + status), answer[:200])
                self.assertLess(resident_kib(svc.proc.pid) - before, 16 * 1024, "memory grew with the input")

    def test_connections_past_the_cap_leave_room_for_the_page(self):
        # 1,100 connections with a descriptor limit of 1,024: kept-alive idle
        # ones, or ones that never send. Past the cap the connection idle
        # longest makes room, or else the request arriving longest; without
        # that a new poll waits for a deadline (4 s for headers) to free a
        # slot, so 3 s is a generous bound (the goal is 0.2 s).
        def kept_alive(s):
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        try:
            for name, begin in [("kept alive", kept_alive), ("silent", lambda s: None)]:
                with self.subTest(name):
                    held = []
                    try:
                        for _ in range(1100):
                            held.append(socket.create_connection((HOST, PORT), timeout=5))
                            begin(held[-1])
                        assert_polls_answered(self, 3, timeout=3)
                    finally:
                        for s in held:
                            s.close()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class TimeOuts(unittest.TestCase):
    def closed_after(self, steps):
        """Sends each (delay, bytes) step on a new connection; returns the
        seconds from connecting until the service closed it."""
        with socket.create_connection((HOST, PORT)) as s:
            s.settimeout(20)
            begun = time.monotonic()
            for delay, data in steps:
                if select.select([s], [], [], delay)[0]:
                    break  # the service answered or closed before this step
                try:
                    s.sendall(data)
                except OSError:
                    break
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            return time.monotonic() - begun

    def test_deadlines_count_from_the_connection(self):
        head = b"POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nX-Rorar-Client: 1\r\n"
        full = head + b"Content-Type: application/json\r\nContent-Length: 50\r\n\r\n"
        large = head + b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
        cases = [
            ("nothing sent", [], 4),
            ("first byte late", [(3, b"G"), (0.5, b"ET / HTTP/1.1\r\n")], 4),
            # Under 4 KiB in 5 s is a stalled body, whatever trickles in.
            ("headers in, body trickles", [(3, full)] + [(0.5, b" ")] * 16, 3 + 5),
            # A body that keeps moving still has the whole request's 10 s.
            ("body moves, too slowly", [(3, large)] + [(1, b" " * 4096)] * 9, 10),
        ]
        for name, steps, limit in cases:
            with self.subTest(name):
                took = self.closed_after(steps)
                self.assertGreater(took, limit - 0.5)
                self.assertLess(took, limit + 1)

    def test_trickled_headers_are_cut_off(self):
        with socket.create_connection((HOST, PORT)) as s:
            s.settimeout(15)
            begun = time.monotonic()
            closed = False
            for byte in b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nX-Slow: " + b"a" * 100:
                try:
                    s.send(bytes([byte]))
                except OSError:
                    closed = True
                    break
                time.sleep(0.1)
                if time.monotonic() - begun > 6:
                    break
            if not closed:
                self.assertEqual(s.recv(100), b"")
            self.assertLess(time.monotonic() - begun, 5)

    def test_slow_clients_do_not_hold_up_others(self):
        stalled = [socket.create_connection((HOST, PORT)) for _ in range(50)]
        try:
            for s in stalled[:25]:
                s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\n")  # headers never end
            for s in stalled[25:]:
                s.sendall(b"POST /api/labels HTTP/1.1\r\nHost: 127.0.0.1:17671\r\nX-Rorar-Client: 1\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
            assert_polls_answered(self, 10, timeout=2)
        finally:
            for s in stalled:
                s.close()

    def test_idle_kept_alive_connection_is_closed(self):
        with socket.create_connection((HOST, PORT)) as s:
            s.settimeout(40)
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\n\r\n")
            first = s.recv(65536)
            self.assertTrue(first.startswith(b"HTTP/1.1 200"))
            begun = time.monotonic()
            time.sleep(5)  # well past the header time: idle connections wait longer
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:17671\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))
            begun = time.monotonic()
            while s.recv(65536):
                pass
            idle = time.monotonic() - begun
            self.assertGreater(idle, 25)
            self.assertLess(idle, 35)


if __name__ == "__main__":
    require_sandbox()
    unittest.main()
