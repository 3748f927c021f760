"""The `account` command's password prompt at a real terminal (a pseudo
terminal the test owns): what is typed is not shown, and the terminal
shows typing again however the prompt ends, Ctrl-C included."""
import fcntl
import os
import select
import subprocess
import tempfile
import termios
import time
import unittest

from online_site import BINARY, check_sanitizers, require_sandbox


def echoing(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


class PasswordPrompt(unittest.TestCase):
    def setUp(self):
        require_sandbox()
        self.db = os.path.join(tempfile.mkdtemp(prefix="vantoor-online-"), "ledger.db")

    def run_prompt(self, typed):
        """Starts the command on a fresh terminal, waits for the prompt, types
        `typed`; returns (whether the command succeeded, whether the terminal
        echoed at the prompt, whether it echoes afterwards)."""
        main, side = os.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(side, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen([BINARY, "account", "vantoor-crew", "-db", self.db], stdin=side,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=own_terminal)
        try:
            prompt = b""
            deadline = time.monotonic() + 30
            while "密码：".encode() not in prompt and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stderr], [], [], 0.1)
                if ready:
                    prompt += os.read(proc.stderr.fileno(), 4096)
            self.assertIn("密码：".encode(), prompt)
            at_prompt = echoing(side)
            os.write(main, typed)
            status = proc.wait(timeout=60)
            check_sanitizers(proc.stderr.read())
            return status == 0, at_prompt, echoing(side)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()
            os.close(main)
            os.close(side)

    def test_the_terminal_shows_typing_again_however_the_prompt_ends(self):
        # Ctrl-C ends the command by the signal (or, under a sanitizer that
        # defers signals, by the read it interrupted): a failure either way.
        for typed, succeeds in [(b"a long password\r", True), (b"\x03", False)]:
            with self.subTest(typed=typed):
                self.assertEqual(self.run_prompt(typed), (succeeds, False, True))


if __name__ == "__main__":
    unittest.main()
