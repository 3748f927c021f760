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
            (b"ledger-origin = https://crew.example\n", ["-ledger-origin", "https://10.9.8.7:9443"],
             "https://10.9.8.7:9443", "命令行 -ledger-origin"),
            # A lone CR ends a line, as an old Mac editor writes them.
            (b"# crew\rledger-origin = https://cr.example\r", [], "https://cr.example", "设置文件"),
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
            (None, ["-ledger-origin", "https://[::1]:9443"], '"https://[::1]:9443" 不对'),
            (None, ["-ledger-origin", "https://0x7f.1"], '"https://0x7f.1" 不对'),
            (b"ledger-origin = https://0.0.0.0\n", [], '"https://0.0.0.0" 不对'),
        ]
        for settings, args, complaint in cases:
            with self.subTest(settings=settings, args=args):
                done = subprocess.run([program_in_own_folder(settings), "-no-browser", "-data-dir",
                                       tempfile.mkdtemp(), *args], input=b"\n", capture_output=True, timeout=30)
                check_sanitizers(done.stderr)
                self.assertEqual(done.returncode, 2)
                self.assertIn(complaint, done.stderr.decode())
                self.assertNotIn("摄像机Vantoor", done.stdout.decode())

    def test_settings_file_that_is_not_a_few_lines(self):
        """Whatever lies under the settings file's name, the program starts or
        ends with exit 2 and says why, at once: it never reads a FIFO, a device
        or a huge file, and never passes over a line it does not know."""
        def folder(path):
            os.mkdir(path)

        def fifo(path):
            os.mkfifo(path)

        def huge(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)  # sparse: costs nothing to make, 1 GiB to read

        def dev_zero(path):
            os.symlink("/dev/zero", path)

        def text(data):
            def write(path):
                with open(path, "wb") as f:
                    f.write(data)
            return write

        unreadable = "设置文件 {} 读不出来"
        cases = [
            ("a folder", folder, "不是普通文件"),
            ("a FIFO", fifo, "不是普通文件"),
            ("a link to /dev/zero", dev_zero, "不是普通文件"),
            ("1 GiB", huge, "超过 65536 字节"),
            ("64 KiB and one byte", text(b"#" * 65536 + b"\n"), "超过 65536 字节"),
            ("an underscore", text(b"ledger_origin = https://crew.example\n"), "第 1 行的名字不认识"),
            ("a full-width space", text("ledger-origin\u3000= https://crew.example\n".encode()), "第 1 行的名字不认识"),
            ("a double BOM", text(b"\xef\xbb\xbf\xef\xbb\xbfledger-origin = https://crew.example\n"),
             "第 1 行的名字不认识"),
            ("a near miss after lone CRs", text(b"# crew\r\rLedger-Origin = https://a.example\rledger-orign = x\r"),
             "第 4 行的名字不认识"),
        ]
        for case, make, complaint in cases:
            with self.subTest(case=case):
                program = program_in_own_folder(None)
                settings = os.path.join(os.path.dirname(program), "vantoor.ini")
                make(settings)
                done = subprocess.run([program, "-no-browser", "-data-dir", tempfile.mkdtemp()], input=b"\n",
                                      capture_output=True, timeout=30)
                check_sanitizers(done.stderr)
                self.assertEqual(done.returncode, 2, done.stderr.decode())
                said = done.stderr.decode()
                self.assertIn(complaint, said)
                if "名字" not in complaint:
                    self.assertIn(unreadable.format(settings), said)
                self.assertNotIn("摄像机Vantoor", done.stdout.decode())


if __name__ == "__main__":
    unittest.main()
