"""The Windows package as a crew gets it from its own site: downloaded from
a site started with -origin, unpacked, and its program started under wine64
from the unpacked folder with no ledger option names that origin in its CSP
and its page. Skipped where wine64 or the Windows build is missing."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "online"))
from online_site import Site, request, require_sandbox  # noqa: E402

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
PACKAGE = os.path.join(os.environ.get("VANTOOR_BUILD", "build"), "windows", "Quorvel-Windows.zip")
PROGRAM = "启动Vantoor.exe"
ORIGIN = "https://vantoor.crew-own-site.test"
LOCAL_PORT = 17671
START_WAIT_S = 240  # a fresh wine prefix is made on the first start


def require_windows_build():
    for what, path in (("wine64", WINE), ("the Windows package (build with VANTOOR_WINDOWS=ON)", PACKAGE)):
        if not os.path.exists(path):
            print(f"skipped: {what} is missing", file=sys.stderr)
            sys.exit(77)


class DownloadedProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        require_windows_build()

    def test_points_at_the_site_it_came_from(self):
        with Site("-origin", ORIGIN, port=8091) as site:
            status, _, body = request("GET", "/downloads/Quorvel-Windows.zip", port=site.port, timeout=60)
        self.assertEqual(status, 200)
        folder = tempfile.mkdtemp(prefix="vantoor-unpacked-")
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertIsNone(z.testzip())
            z.extractall(folder)
        if shutil.which("unzip"):
            with tempfile.NamedTemporaryFile(suffix=".zip") as f:
                f.write(body)
                f.flush()
                self.assertEqual(subprocess.run(["unzip", "-tq", f.name], capture_output=True).returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(folder, "vantoor.ini")), os.listdir(folder))

        prefix = tempfile.mkdtemp(prefix="vantoor-wine-")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        # No ledger option: the settings file beside the program is what counts.
        program = subprocess.Popen([WINE, os.path.join(folder, PROGRAM), "-no-browser"], cwd=folder, env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + START_WAIT_S
            while True:
                self.assertIsNone(program.poll(), program.stderr.read().decode("utf-8", "replace")
                                  if program.poll() is not None else "")
                try:
                    status, head, script = request("GET", "/common.js", port=LOCAL_PORT, timeout=5)
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "the program under wine did not answer")
                    time.sleep(1)
            self.assertEqual(status, 200)
            self.assertIn(f"connect-src 'self' {ORIGIN};", head["content-security-policy"])
            self.assertIn(f'export const ledgerOrigin = "{ORIGIN}";'.encode(), script)
        finally:
            program.kill()
            program.wait(timeout=30)
            subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-k"], env=env, timeout=60)
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
