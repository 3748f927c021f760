"""Start-up of the real binary: console lines, command line, hand-over to a
running copy, a port held by another program, and the fatal path."""
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from service import BINARY, Service, check_sanitizers, get_json, require_sandbox, run


class ConsoleAndCommandLine(unittest.TestCase):
    def test_two_console_lines_reach_a_pipe_while_serving(self):
        with Service() as svc:
            first, second = svc.started().wait_lines(2)
            self.assertEqual(first, "摄像机Vantoor  http://127.0.0.1:17671/")
            labels = os.path.join(os.path.realpath(svc.data_dir), "labels.json")
            self.assertEqual(second, "找线时请让这个窗口开着。网线记录存在： " + labels)
            self.assertIsNone(svc.proc.poll())
            status, state = get_json("/api/state")
            self.assertEqual(status, 200)
            self.assertEqual(state["session"], 0)

    def test_default_data_folder_and_empty_data_dir(self):
        home = tempfile.mkdtemp()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "cfg"))
        for args in ([], ["-data-dir="], ["--data-dir", ""]):
            with self.subTest(args=args):
                proc = subprocess.Popen([BINARY, "-no-browser", *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                try:
                    proc.stdout.readline()
                    second = proc.stdout.readline().decode()
                    self.assertTrue(second.rstrip("\n").endswith(
                        os.path.join(home, "cfg", "TolvaneField", "labels.json")), second)
                    self.assertTrue(os.path.isdir(os.path.join(home, "cfg", "TolvaneField")))
                finally:
                    proc.kill()
                    proc.wait()

    def test_relative_data_dir_is_taken_from_the_working_directory(self):
        cwd = tempfile.mkdtemp()
        proc = subprocess.Popen([os.path.abspath(BINARY), "-no-browser", "-data-dir", "rel/dir"], cwd=cwd,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            proc.stdout.readline()
            second = proc.stdout.readline().decode().rstrip("\n")
            self.assertTrue(second.endswith(" " + os.path.join(cwd, "rel", "dir", "labels.json")), second)
        finally:
            proc.kill()
            proc.wait()

    def test_help_and_bad_options(self):
        cases = [
            (["-h"], 0, None),
            (["--help"], 0, None),
            (["-bogus"], 2, "-bogus"),
            (["-data-dir"], 2, "-data-dir"),
            (["-no-browser=perhaps"], 2, "perhaps"),
        ]
        for args, code, complaint in cases:
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, code)
                err = result.stderr.decode()
                for text in ("-data-dir", "网线记录保存位置", "-no-browser", "不打开浏览器"):
                    self.assertIn(text, err)
                if complaint:
                    self.assertIn(complaint, err.splitlines()[0])
                self.assertNotIn("按回车退出", result.stdout.decode())


class HandOver(unittest.TestCase):
    def test_second_start_hands_over_quietly(self):
        with Service().started():
            for args in (["-no-browser"], []):
                # Without -no-browser the opener is started and not waited for;
                # in the sandbox there is none, which must not matter either.
                result = run(args + ["-data-dir", tempfile.mkdtemp()])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"")

    def serve_fake(self, answer, hold=0):
        """Holds the port with a program that answers every connection with
        `answer`, then keeps the connection open for `hold` seconds."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 17671))
        listener.listen(16)

        def loop():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    conn.recv(4096)
                    if answer is not None:
                        conn.sendall(answer)
                    time.sleep(hold)

        threading.Thread(target=loop, daemon=True).start()
        return listener

    def http_answer(self, status, body):
        return (f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body

    def test_port_held_by_another_program(self):
        cases = [
            ("not http", b"SSH-2.0-hello\r\n", False),
            ("no answer", None, False),
            ("json array", self.http_answer("200 OK", b"[1]"), False),
            ("object without session", self.http_answer("200 OK", b'{"running":false}'), False),
            ("html", self.http_answer("200 OK", b"<html></html>"), False),
            ("session null with an error status", self.http_answer("500 Oops", b'{"session":null}'), True),
            ("session with trailing text", self.http_answer("200 OK", b'{"session":0} trailing'), True),
            # Only the start of the body counts: one that never ends still answers.
            ("session, the body never ends",
             b'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{"devices":[],"session":2}\n', True),
            ("session, chunked and never ends",
             b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n{"session":2}\r\n', True),
            ("no session, the body never ends",
             b'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{"running":1}', False),
        ]
        for name, answer, is_copy in cases:
            with self.subTest(name):
                listener = self.serve_fake(answer, hold=3)
                try:
                    result = run(["-no-browser", "-data-dir", tempfile.mkdtemp()], stdin=b"\n")
                finally:
                    listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
                    listener.close()
                if is_copy:
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stdout, b"")
                else:
                    self.assertEqual(result.returncode, 1)
                    err = result.stderr.decode()
                    self.assertTrue(err.startswith("找线工具用的 17671 号被其他程序占了：listen tcp 127.0.0.1:17671"), err)
                    self.assertIn("address already in use", err.lower())
                    self.assertEqual(result.stdout.decode(), "按回车退出\n")


class FatalPath(unittest.TestCase):
    def test_waits_for_enter_then_exits_1(self):
        blocker = tempfile.mktemp()
        open(blocker, "w").close()  # a file where the data folder should be
        proc = subprocess.Popen([BINARY, "-no-browser", "-data-dir", os.path.join(blocker, "sub")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(proc.stdout.readline().decode(), "按回车退出\n")
        with self.assertRaises(subprocess.TimeoutExpired):
            proc.wait(timeout=0.5)  # still waiting for Enter
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(timeout=5), 1)
        complaint = proc.stderr.read()
        check_sanitizers(complaint)
        self.assertNotEqual(complaint.decode().strip(), "")
        # The port was given back: a new copy can start.
        with Service() as svc:
            svc.started()

    def test_end_of_input_counts_as_enter(self):
        blocker = tempfile.mktemp()
        open(blocker, "w").close()
        result = run(["-no-browser", "-data-dir", os.path.join(blocker, "sub")], stdin=b"")
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    require_sandbox()
    unittest.main()
