"""The ledger the page syncs with, given at start-up: the -ledger-origin
option, else the settings file beside the program, else the build's; named
on the start line, in the CSP and in the page. A bad value in either place
ends the program with exit 2 and says why."""
import os
import shutil
import subprocess
import tempfile
import unittest

from service import BINARY, Program, check_sanitizers, request, require_sandbox



def program_in_own_folder(settings):
    """A copy of the program in a fresh folder, with a settings file beside it unless None."""
    folder = tempfile.mkdtemp(prefix="vantoor-program-")
    copy = os.path.join(folder, "vantoor")
    shutil.copy2(BINARY, copy)
    if settings is not None:
        with open(os.path.join(folder, "vantoor.ini"), "wb") as f:
            f.write(settings)
    return copy


class LedgerOrigin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def start(self, program, *args):
        return Program([program, "-no-browser", "-data-dir", tempfile.mkdtemp(), *args])

    def test_option_then_settings_file_then_build(self):
        cases = [
            # settings file, options, origin, where from
            (None, [], None, "程序自带"),
            (b"\xef\xbb\xbf# crew\r\nledger-origin = https://Crew.example:8443\r\n", [], "https://crew.example:8443",
             "设置文件"),
            (b"ledger-origin = https://crew.example\n", ["-ledger-origin", "https://[::1]:9443"],
             "https://[::1]:9443", "命令行 -ledger-origin"),
        ]
        for settings, args, origin, source in cases:
            with self.subTest(settings=settings, args=args):
                svc = self.start(program_in_own_folder(settings), *args)
                try:
                    line = svc.wait_lines(3)[2]
                    _, head, script = request("GET", "/common.js")
                    if origin is None:  # whatever the build was given
                        origin = head["content-security-policy"].split("connect-src 'self' ")[1].split(";")[0]
                        self.assertTrue(origin.startswith("https://"), origin)
                    self.assertEqual(line.split("： ", 1)[1].split("（")[0], origin)
                    self.assertIn(source, line)
                    self.assertIn(f"connect-src 'self' {origin};", head["content-security-policy"])
                    self.assertIn(f'export const ledgerOrigin = "{origin}";'.encode(), script)
                finally:
                    svc.stop()

    def test_bad_values_end_the_program_with_exit_2(self):
        cases = [
            (None, ["-ledger-origin", "http://crew.example"], '-ledger-origin 的值 "http://crew.example" 不对'),
            (b"ledger-origin = https://crew.example/ledger\r\n", [], '"https://crew.example/ledger" 不对'),
            (b"https://crew.example\n", [], "第 1 行看不懂"),
        ]
        for settings, args, complaint in cases:
            with self.subTest(settings=settings, args=args):
                done = subprocess.run([program_in_own_folder(settings), "-no-browser", "-data-dir",
                                       tempfile.mkdtemp(), *args], input=b"\n", capture_output=True, timeout=30)
                check_sanitizers(done.stderr)
                self.assertEqual(done.returncode, 2)
                self.assertIn(complaint, done.stderr.decode())
                self.assertNotIn("摄像机Vantoor", done.stdout.decode())


if __name__ == "__main__":
    unittest.main()
