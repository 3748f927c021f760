"""The online site against a second round of attacks, black-box: hand-made
Windows packages (names as Windows extracts them, records that point
outside the file or disagree with their local headers), a crew logging in
at once from one address, logins at an account held by someone else's
guessing, methods the ledger does not take, and Basic credentials that are
not Base64."""
import base64
import concurrent.futures
import http.client
import io
import json
import os
import struct
import tempfile
import time
import unittest
import zipfile
import zlib

from online_site import HOST, JSON, LEDGER, Site, raw_exchange, request, require_sandbox

PACKAGE = "/downloads/Quorvel-Windows.zip"
PROGRAM = "启动Vantoor.exe"
UNREADABLE = "Windows 包读不懂"
WRONG_LOGIN = "账号或密码不对"
HELD_ACCOUNT_SPACING = 3.2  # seconds; the limiter's spacing, and a little


def hand_zip(entries, spoil=None):
    """A stored zip of (central name, data, local name or None) entries,
    written field by field; `spoil(records, bytes)` may change the central
    records (their offsets in the bytearray given) before it is returned."""
    out = bytearray()
    offsets = []
    for name, data, local in entries:
        local = (local or name).encode()
        offsets.append(len(out))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0x0800, 0, 0x4000, 0x5981, zlib.crc32(data),
                           len(data), len(data), len(local), 0) + local + data
    directory = len(out)
    records = []
    for (name, data, _), offset in zip(entries, offsets):
        records.append(len(out))
        encoded = name.encode()
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0x0800, 0, 0x4000, 0x5981, zlib.crc32(data),
                           len(data), len(data), len(encoded), 0, 0, 0, 0, 0, offset) + encoded
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(out) - directory, directory, 0)
    if spoil:
        spoil(records, out)
    return bytes(out)


def set_offset(index, value):
    def spoil(records, out):
        struct.pack_into("<I", out, records[index] + 42, value)
    return spoil


EXE = b"MZ" + bytes(range(256)) * 8
PACKAGES = [
    # (case, package bytes, names of the pointed package (lower case); None: refused)
    ("backslash folder", hand_zip([("Vantoor\\" + PROGRAM, EXE, None), ("Vantoor\\vantoor.ini", b"old", None)]),
     ["vantoor\\" + PROGRAM.lower(), "vantoor/vantoor.ini"]),
    ("dot folder", hand_zip([("Vantoor/" + PROGRAM, EXE, None), ("Vantoor/./vantoor.ini", b"old", None)]),
     ["vantoor/" + PROGRAM.lower(), "vantoor/vantoor.ini"]),
    ("trailing space", hand_zip([(PROGRAM, EXE, None), ("vantoor.ini ", b"old", None)]),
     [PROGRAM.lower(), "vantoor.ini"]),
    ("entries that overlap", hand_zip([(PROGRAM, EXE, None), ("Vantoor.ini", b"a", None), ("vantoor.ini.", b"b", None)]),
     None),
    ("the program twice", hand_zip([(PROGRAM, EXE, None), ("./" + PROGRAM, b"MZ other", None)]), None),
    ("offsets past the file",
     hand_zip([("a.txt", b"a", None), (PROGRAM, EXE, None)],
              lambda r, o: (set_offset(0, 0x04000000)(r, o), set_offset(1, 0xFFFF0000)(r, o))), None),
    ("offset into the directory", hand_zip([(PROGRAM, EXE, None)], lambda r, o: set_offset(0, r[0])(r, o)), None),
    ("local header with another name", hand_zip([(PROGRAM, EXE, "..\\..\\Vantoor.exe")]), None),
]


def pool_map(fn, items, workers):
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


def login_from(port, source, name, password):
    """A login sent from the loopback address `source`: (status, answer)."""
    conn = http.client.HTTPConnection(HOST, port, timeout=60, source_address=(source, 0))
    try:
        basic = base64.b64encode(f"{name}:{password}".encode()).decode()
        conn.request("POST", LEDGER + "?action=login", body=b"{}", headers={"Authorization": "Basic " + basic, **JSON})
        res = conn.getresponse()
        return res.status, json.loads(res.read() or b"null")
    finally:
        conn.close()


class SiteHardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def test_packages_are_read_as_windows_extracts_them(self):
        downloads = tempfile.mkdtemp(prefix="vantoor-downloads-")
        target = os.path.join(downloads, "Quorvel-Windows.zip")
        with Site("-downloads", downloads, "-origin", "https://crew.example", port=8091) as site:
            for number, (case, data, names) in enumerate(PACKAGES):
                with self.subTest(case=case):
                    with open(target, "wb") as f:
                        f.write(data)
                    os.utime(target, (1_700_000_000 + number, 1_700_000_000 + number))
                    logged = site.stderr().count(UNREADABLE.encode())
                    status, _, body = request("GET", PACKAGE, port=site.port, timeout=30)
                    if names is None:
                        self.assertEqual(status, 404)
                        self.assertEqual(request("GET", PACKAGE, port=site.port)[0], 404)
                        time.sleep(0.2)
                        # Refused once from the file, then from memory: one line.
                        self.assertEqual(site.stderr().count(UNREADABLE.encode()), logged + 1)
                        continue
                    self.assertEqual(status, 200)
                    z = zipfile.ZipFile(io.BytesIO(body))
                    self.assertIsNone(z.testzip())
                    self.assertEqual([n.lower() for n in z.namelist()], names)
            self.assertEqual(site.proc.poll(), None)  # still serving

    def test_a_crew_logging_in_at_once_from_one_address(self):
        crowd = 6
        with Site(accounts=[("crew", "right password")], port=8092) as site:
            answers = pool_map(lambda _: login_from(site.port, "127.0.0.1", "crew", "right password"),
                               range(crowd), crowd)
            self.assertEqual([status for status, _ in answers], [200] * crowd, answers)
            # The address is not held: its own next tries, right and wrong, are checked.
            self.assertEqual(login_from(site.port, "127.0.0.1", "crew", "wrong")[0], 401)
            self.assertEqual(login_from(site.port, "127.0.0.1", "crew", "right password")[0], 200)

    def test_a_held_account_lets_the_right_password_through_slowed(self):
        with Site(accounts=[("crew", "right password")], port=8093) as site:
            # Ten addresses guess until the account is held.
            guesses = pool_map(lambda n: login_from(site.port, f"127.0.1.{n}", "crew", f"guess {n}"), range(1, 11), 4)
            self.assertEqual([status for status, _ in guesses], [401] * 10)
            status, _ = login_from(site.port, "127.0.1.1", "crew", "right password")
            self.assertEqual(status, 429)  # an address that guessed waits out the account's hold
            # A fresh address with the right password gets in, not refused.
            self.assertEqual(login_from(site.port, "127.0.2.1", "crew", "right password")[0], 200)
            # But fresh addresses do not buy unbounded guesses: one passes per spacing.
            time.sleep(HELD_ACCOUNT_SPACING)
            firsts = [login_from(site.port, f"127.0.3.{n}", "crew", "guess")[0] for n in range(1, 4)]
            self.assertEqual(firsts.count(401), 1, firsts)
            self.assertEqual(firsts.count(429), 2, firsts)

    def test_methods_the_ledger_does_not_take(self):
        with Site(port=8094) as site:
            for method in ["PUT", "DELETE", "PATCH", "HEAD", "PROPFIND"]:
                for body in [b"", b"{}", b"x" * 4096]:
                    with self.subTest(method=method, body=len(body)):
                        headers = {**JSON, "Content-Length": str(len(body))}
                        status, head, data = request(method, LEDGER, body=body or None, headers=headers,
                                                     port=site.port)
                        self.assertEqual(status, 405)
                        self.assertEqual(head["allow"], "GET, POST, OPTIONS")
                        if method != "HEAD":
                            self.assertTrue(head["content-type"].startswith("application/json"))
                            self.assertIn("error", json.loads(data))
            # A body far over any limit is refused by method all the same, unread.
            answer = raw_exchange(b"PUT " + LEDGER.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                                  b"Content-Length: 900000000\r\n\r\n", port=site.port)
            self.assertTrue(answer.startswith(b"HTTP/1.1 405"), answer[:200])

    def test_basic_credentials_must_be_base64(self):
        # "crew:secret?" encodes to a "/" at its end; a byte outside the
        # alphabet read as "/" would log in with it.
        with Site(accounts=[("crew", "secret?")], port=8095) as site:
            good = base64.b64encode(b"crew:secret?")
            self.assertTrue(good.endswith(b"/"))
            cases = [
                good[:-1] + b"\x9c",
                good[:-1] + b"\xff",
                good[:-1] + b"_",
                good[:-1] + b"-",
                b"\x9c" + good,
                good + b"=",
                good[:-2] + b" " + good[-2:],
                base64.b64encode(b"crew:pw").rstrip(b"=") ,
                base64.b64encode(b"crew:pw")[:-2] + b"Z=",  # bits past the data
            ]
            for header in cases:
                with self.subTest(header=header):
                    answer = raw_exchange(b"POST " + LEDGER.encode() + b"?action=login HTTP/1.1\r\nHost: x\r\n"
                                          b"Content-Type: application/json\r\nContent-Length: 2\r\n"
                                          b"Connection: close\r\nAuthorization: Basic " + header + b"\r\n\r\n{}",
                                          port=site.port)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer[:300])
                    self.assertIn(WRONG_LOGIN.encode(), answer)
            self.assertEqual(site.login("crew", "secret?")[0], 200)


if __name__ == "__main__":
    unittest.main()
