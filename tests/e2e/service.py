"""Starting the real service binary for black-box tests, and talking to it.

Every test runs inside tests/sandbox.sh: a private network namespace whose
loopback has port 17671 free, so the service binds it for real.
"""
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

BINARY = os.environ.get("VANTOOR_BIN", "build/vantoor")
HOST = "127.0.0.1"
PORT = 17671
PAGE_HEADERS = {"X-Rorar-Client": "1", "Content-Type": "application/json"}


# The first line of a report of AddressSanitizer, LeakSanitizer,
# ThreadSanitizer or UndefinedBehaviorSanitizer (sanitizer builds only).
SANITIZER_REPORT = re.compile(rb"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|.*: runtime error: )", re.M)


def check_sanitizers(stderr):
    """Fails when the program's standard error holds a sanitizer report.
    A report ends the process, but a test that kills the service afterwards
    would otherwise never notice."""
    found = SANITIZER_REPORT.search(stderr or b"")
    if found:
        report = stderr[found.start():found.start() + 12000].decode("utf-8", "replace")
        raise AssertionError(f"sanitizer report on the service's standard error:\n{report}")


def run(args, stdin=b"", env=None, timeout=15, **kw):
    """The binary run to its end; its output captured and checked for reports."""
    result = subprocess.run([BINARY, *args], input=stdin, capture_output=True, timeout=timeout, env=env, **kw)
    check_sanitizers(result.stderr)
    return result


def require_sandbox():
    if os.environ.get("VANTOOR_IN_SANDBOX") != "1":
        print("skipped: run through tests/sandbox.sh (ctest does)", file=sys.stderr)
        sys.exit(77)


class Program:
    """A binary started for a test: its lines of standard output collected,
    its standard error read as it comes (so a long report never blocks it)
    and checked for sanitizer reports when it is stopped."""

    def __init__(self, cmd, stdin=subprocess.PIPE, env=None):
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._stderr = []
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _read_stderr(self):
        for raw in self.proc.stderr:
            self._stderr.append(raw)

    def stderr(self):
        """Standard error so far (all of it once the program has ended)."""
        if self.proc.poll() is not None:
            self._stderr_reader.join(10)
        return b"".join(self._stderr)

    def wait_lines(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.lines) < n:
            ended = self.proc.poll() is not None and not self._reader.is_alive()
            if ended or time.monotonic() > deadline:
                raise AssertionError(f"printed {self.lines!r}, exit {self.proc.poll()}, "
                                     f"{self.stderr().decode('utf-8', 'replace')}")
            time.sleep(0.01)
        return self.lines[:n]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        report = self.stderr()
        self._reader.join(1)
        # A child of the program (one run under strace, say) may still hold
        # a pipe: closing a stream under a reader blocked on it never returns.
        for stream, reader in ((self.proc.stdout, self._reader), (self.proc.stderr, self._stderr_reader)):
            if not reader.is_alive():
                stream.close()
        check_sanitizers(report)

    def __exit__(self, *exc):
        self.stop()


class Service(Program):
    """One running copy of the service with its own data folder."""

    def __init__(self, *args, data_dir=None, env=None, stdin=subprocess.PIPE, prefix=()):
        """`prefix` runs the binary through another command (a namespace, a user)."""
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="vantoor-data-")
        super().__init__([*prefix, BINARY, "-no-browser", "-data-dir", self.data_dir, *args],
                         stdin=stdin, env=env)

    def started(self):
        self.wait_lines(2)
        return self

    def __enter__(self):
        return self


def request(method, path, body=None, headers=None, timeout=10, port=PORT):
    """One request on a fresh connection; returns (status, headers dict, body bytes)."""
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        if isinstance(body, (dict, list)) or body is True:
            body = json.dumps(body).encode()
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        conn.close()


def get_json(path):
    status, _, body = request("GET", path)
    return status, json.loads(body)


def post_json(path, value):
    data = value if isinstance(value, bytes) else json.dumps(value).encode()
    status, _, body = request("POST", path, body=data, headers=PAGE_HEADERS)
    return status, json.loads(body)


def raw_exchange(data, timeout=5, port=PORT):
    """Sends raw bytes on a new connection and returns everything read until
    close or time-out. Sending runs beside the reading, so an answer the
    service gives before it has read everything still arrives."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        def send():
            try:
                s.sendall(data)
            except OSError:
                pass  # the service stopped reading; its answer is what counts

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        except ConnectionResetError:
            chunks.append(b"<reset>")
        sender.join(timeout)
        return b"".join(chunks)


def resident_kib(pid):
    """The process's resident memory in KiB, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
