"""The online site's start-up, page files and downloads, against the real binary."""
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from online_site import BINARY, HOST, Site, account, check_sanitizers, request, require_sandbox

POLICY = ("default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
          "frame-ancestors 'none'; object-src 'none'; base-uri 'none'")


class PagesAndDownloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.downloads = tempfile.mkdtemp(prefix="vantoor-downloads-")
        cls.package = bytes(range(256)) * 40
        with open(os.path.join(cls.downloads, "Quorvel-Mac.zip"), "wb") as f:
            f.write(cls.package)
        with open(os.path.join(cls.downloads, ".hidden"), "wb") as f:
            f.write(b"secret")
        cls.site = Site("-downloads", cls.downloads).started()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def get(self, path, method="GET", headers=None):
        return request(method, path, headers=headers, port=self.site.port)

    def test_page_files_carry_the_security_headers(self):
        for path, kind in [("/", "text/html; charset=utf-8"), ("/app.js", "text/javascript; charset=utf-8"),
                           ("/style.css", "text/css; charset=utf-8"), ("/icon.svg", "image/svg+xml")]:
            with self.subTest(path=path):
                status, head, body = self.get(path)
                self.assertEqual((status, head["content-type"]), (200, kind))
                self.assertEqual(head["content-security-policy"], POLICY)
                self.assertEqual(head["x-content-type-options"], "nosniff")
                self.assertEqual(head["referrer-policy"], "no-referrer")
                self.assertEqual(head["cache-control"], "no-store")
                self.assertTrue(body)
        status, head, _ = self.get("/index.html")
        self.assertEqual((status, head["location"]), (301, "./"))
        status, head, body = self.get("/missing.js")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        self.assertEqual(self.get("/a/../app.js")[1]["location"], "/app.js")

    def test_downloads_resume(self):
        path = "/downloads/Quorvel-Mac.zip"
        status, head, body = self.get(path)
        self.assertEqual((status, body), (200, self.package))
        self.assertEqual(head["content-type"], "application/zip")
        self.assertEqual(head["content-disposition"], 'attachment; filename="Quorvel-Mac.zip"')
        self.assertEqual(head["content-length"], str(len(self.package)))
        self.assertEqual(head["accept-ranges"], "bytes")

        status, head, body = self.get(path, headers={"Range": "bytes=1000-"})
        self.assertEqual((status, body), (206, self.package[1000:]))
        self.assertEqual(head["content-range"], f"bytes 1000-{len(self.package) - 1}/{len(self.package)}")
        self.assertEqual(head["content-length"], str(len(self.package) - 1000))

        status, head, body = self.get(path, "HEAD")
        self.assertEqual((status, body, head["content-length"]), (200, b"", str(len(self.package))))
        status, head, _ = self.get(path, headers={"Range": f"bytes={len(self.package)}-"})
        self.assertEqual((status, head["content-range"]), (416, f"bytes */{len(self.package)}"))

        for missing in ["/downloads/Quorvel-Linux.zip", "/downloads/.hidden", "/downloads/sub%2fQuorvel-Mac.zip"]:
            with self.subTest(path=missing):
                self.assertEqual(self.get(missing)[0], 404)
        # A path that climbs out is cleaned first and never reaches a file outside.
        status, head, _ = self.get("/downloads/%2e%2e/%2e%2e/etc/passwd")
        self.assertEqual((status, head["location"]), (301, "/etc/passwd"))


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def run_binary(self, *args, stdin=b"", cwd=None):
        done = subprocess.run([BINARY, *args], input=stdin, capture_output=True, timeout=60, cwd=cwd)
        check_sanitizers(done.stderr)
        return done

    def test_one_copy_per_database(self):
        with Site(port=8083) as first:
            second = self.run_binary("-listen", "127.0.0.1:8084", "-db", first.db)
            self.assertEqual(second.returncode, 1)
            self.assertIn("已经有一个 vantoor-online 在用", second.stderr.decode())
            self.assertEqual(second.stdout, b"")

    def test_cannot_start_exits_1_with_a_message(self):
        folder = tempfile.mkdtemp()
        with Site(port=8085):
            taken = self.run_binary("-listen", "127.0.0.1:8085", "-db", os.path.join(folder, "a.db"))
        self.assertEqual(taken.returncode, 1)
        self.assertIn("127.0.0.1:8085", taken.stderr.decode())
        done = self.run_binary("-db", os.path.join(folder, "no", "such", "x.db"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("没有打开", done.stderr.decode())
        empty = tempfile.mkdtemp()
        for args in (["-bogus"], ["-listen", "nonsense"]):
            self.assertEqual(self.run_binary(*args, cwd=empty).returncode, 2, args)
        self.assertEqual(os.listdir(empty), [])  # no database made for a bad command line

    def test_account_command_takes_the_password_from_stdin(self):
        db = os.path.join(tempfile.mkdtemp(), "a.db")
        done = account(db, "vantoor-crew", "short")
        self.assertEqual((done.returncode, done.stderr.decode().strip()), (1, "密码至少要 8 个字符"))
        self.assertEqual(self.run_binary("account", "vantoor-crew", "-db", db).returncode, 1)  # no input
        self.assertIn("已建好", account(db, "vantoor-crew", "long enough").stdout.decode())
        self.assertIn("已改", account(db, "vantoor-crew", "long enough 2").stdout.decode())


class StopSignal(unittest.TestCase):
    """A stop signal lets the answers in flight finish, and only them."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def connect(self, port, buffer=None):
        conn = socket.socket()
        self.addCleanup(conn.close)
        if buffer:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
        conn.settimeout(10)
        conn.connect((HOST, port))
        return conn

    def test_a_download_read_slowly_completes_after_the_signal(self):
        downloads = tempfile.mkdtemp(prefix="vantoor-downloads-")
        package = os.urandom(4 * 1024 * 1024)
        with open(os.path.join(downloads, "Quorvel-Mac.zip"), "wb") as f:
            f.write(package)
        port = 8086
        site = Site("-downloads", downloads, port=port).started()
        self.addCleanup(site.stop)
        # A kept-alive connection between two requests: it holds nothing up.
        idle = self.connect(port)
        idle.sendall(f"GET /missing.js HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode())
        self.assertIn(b" 404 ", idle.recv(4096))
        # A small receive window keeps most of the download on the server's side.
        slow = self.connect(port, buffer=16 * 1024)
        slow.sendall(f"GET /downloads/Quorvel-Mac.zip HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode())
        received = slow.recv(16 * 1024)
        self.assertTrue(received.startswith(b"HTTP/1.1 200 "), received[:100])

        site.proc.send_signal(signal.SIGTERM)
        time.sleep(1)  # the download is still in flight; the site must wait for it
        self.assertIsNone(site.proc.poll())
        self.assertEqual(idle.recv(4096), b"")  # the idle connection is closed
        with self.assertRaises(ConnectionRefusedError):  # no new connection is taken
            self.connect(port)
        while chunk := slow.recv(64 * 1024):
            received += chunk
        _, _, body = received.partition(b"\r\n\r\n")
        self.assertEqual(len(body), len(package))
        self.assertTrue(body == package)
        self.assertEqual(site.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
