"""The online site started with -origin: its page and CSP name that origin,
and the Windows package it hands out carries a settings file pointing the
program at it, as a valid zip that resumes and whose ETag follows the origin."""
import io
import os
import random
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from online_site import BINARY, Site, check_sanitizers, request, require_sandbox

PACKAGE = "/downloads/Quorvel-Windows.zip"
PROGRAM = "启动Vantoor.exe"
SETTINGS = "vantoor.ini"
UTF8_NAMES = 0x0800


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so it writes data descriptors
    after the entries as a streaming packer does."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def package(entries, stream=False):
    """A zip of (name, bytes, compression) entries, names flagged UTF-8 as zipfile does for non-ASCII."""
    out = Unseekable() if stream else io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, compression in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2026, 12, 1, 8, 30, 0)), data, compress_type=compression)
    return bytes(out.data) if stream else out.getvalue()


EXE = b"MZ" + random.Random(7).randbytes(20000)  # does not shrink when deflated
CASES = {
    # name: (package bytes, the folder the program is in)
    "as built": (package([(PROGRAM, EXE, zipfile.ZIP_DEFLATED)]), ""),
    "streamed, settings already there, other files": (package([
        ("说明.txt", "下载后解压".encode() * 50, zipfile.ZIP_DEFLATED),
        ("VANTOOR.INI", b"ledger-origin = https://old.example\r\n", zipfile.ZIP_STORED),
        (PROGRAM, EXE, zipfile.ZIP_DEFLATED),
    ], stream=True), ""),
    "in a folder": (package([("Vantoor/", b"", zipfile.ZIP_STORED), ("Vantoor/" + PROGRAM, EXE, zipfile.ZIP_STORED),
                             (SETTINGS, b"not beside the program", zipfile.ZIP_STORED)]), "Vantoor/"),
}


class PointedPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def fetch(self, site, headers=None):
        return request("GET", PACKAGE, headers=headers, port=site.port, timeout=30)

    def check_unzips(self, body, folder, origin, original):
        z = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(z.testzip())
        names = z.namelist()
        settings = folder + SETTINGS
        self.assertEqual([n for n in names if n.lower() == settings.lower()], [settings])
        info = z.getinfo(settings)
        self.assertEqual((info.compress_type, info.flag_bits & UTF8_NAMES), (zipfile.ZIP_STORED, UTF8_NAMES))
        self.assertEqual(info.date_time, z.getinfo(folder + PROGRAM).date_time)
        text = z.read(settings).decode()
        self.assertIn(f"\r\nledger-origin = {origin}\r\n", text)
        before = zipfile.ZipFile(io.BytesIO(original))
        for name in before.namelist():
            if name.lower() != settings.lower():
                self.assertEqual(z.read(name), before.read(name), name)
        if shutil.which("unzip"):
            with tempfile.NamedTemporaryFile(suffix=".zip") as f:
                f.write(body)
                f.flush()
                tested = subprocess.run(["unzip", "-t", f.name], capture_output=True)
                self.assertEqual(tested.returncode, 0, tested.stdout.decode("utf-8", "replace"))

    def test_package_points_at_the_site(self):
        origin = "https://vantoor.crew.example:8443"
        for case, (original, folder) in CASES.items():
            with self.subTest(case=case):
                downloads = tempfile.mkdtemp(prefix="vantoor-downloads-")
                with open(os.path.join(downloads, "Quorvel-Windows.zip"), "wb") as f:
                    f.write(original)
                with Site("-downloads", downloads, "-origin", "https://VANTOOR.crew.example:8443", port=8086) as site, \
                        Site("-downloads", downloads, "-origin", "https://other.example", port=8087) as other, \
                        Site("-downloads", downloads, port=8088) as plain:
                    status, head, body = self.fetch(site)
                    self.assertEqual(status, 200)
                    self.check_unzips(body, folder, origin, original)
                    self.assertEqual(self.fetch(site)[2], body)  # built once, the same bytes each time

                    tag = head["etag"]
                    status, part_head, part = self.fetch(site, {"Range": "bytes=100-2099", "If-Range": tag})
                    self.assertEqual((status, part), (206, body[100:2100]))
                    self.assertEqual(part_head["content-range"], f"bytes 100-2099/{len(body)}")

                    other_status, other_head, other_body = self.fetch(other)
                    self.assertEqual(other_status, 200)
                    self.check_unzips(other_body, folder, "https://other.example", original)
                    plain_status, plain_head, plain_body = self.fetch(plain)
                    self.assertEqual((plain_status, plain_body), (200, original))
                    self.assertEqual(len({tag, other_head["etag"], plain_head["etag"]}), 3)
                    # A range asked for against another origin's package gets the whole new one.
                    status, _, whole = self.fetch(other, {"Range": "bytes=100-2099", "If-Range": tag})
                    self.assertEqual((status, whole), (200, other_body))

    def test_unreadable_package_is_not_handed_out_unpointed(self):
        downloads = tempfile.mkdtemp(prefix="vantoor-downloads-")
        for name, data in [("Quorvel-Windows.zip", b"PK\x03\x04 not really a zip"),
                           ("Quorvel-Mac.zip", b"served as it is")]:
            with open(os.path.join(downloads, name), "wb") as f:
                f.write(data)
        with Site("-downloads", downloads, "-origin", "https://crew.example", port=8089) as site:
            self.assertEqual(self.fetch(site)[0], 404)
            status, _, body = request("GET", "/downloads/Quorvel-Mac.zip", port=site.port)
            self.assertEqual((status, body), (200, b"served as it is"))
        self.assertIn("Windows 包读不懂", site.stderr().decode())

    def test_page_and_policy_name_the_origin(self):
        with Site("-origin", "https://crew.example", port=8090) as site:
            for path in ["/", "/common.js", "/missing.js"]:
                _, head, _ = request("GET", path, port=site.port)
                self.assertIn("connect-src 'self' https://crew.example;", head["content-security-policy"], path)
            _, _, script = request("GET", "/common.js", port=site.port)
            self.assertIn(b'export const ledgerOrigin = "https://crew.example";', script)
            self.assertIn("https://crew.example", site.lines[0])
        with Site(port=8090) as site:
            _, head, script = request("GET", "/common.js", port=site.port)
            self.assertIn("connect-src 'self';", head["content-security-policy"])
            self.assertNotIn(b"@VANTOOR_LEDGER_ORIGIN@", script)

    def test_bad_origin_refused_at_start(self):
        empty = tempfile.mkdtemp()
        for value in ["http://crew.example", "https://crew.example/", "https://crew.example:0", ""]:
            with self.subTest(value=value):
                done = subprocess.run([BINARY, "-origin", value], capture_output=True, timeout=60, cwd=empty)
                check_sanitizers(done.stderr)
                self.assertEqual(done.returncode, 2)
                self.assertIn(f'-origin 的值 "{value}" 不对', done.stderr.decode())
        self.assertEqual(os.listdir(empty), [])


if __name__ == "__main__":
    unittest.main()
