"""Runs the Windows program under Debian's wine64 for black-box tests.

Headless (no DISPLAY, no Mono or Gecko), in a fresh prefix made inside the
test's sandbox: wine's ICMP socket is opened by the prefix's own
winedevice.exe, so the prefix must never have started anywhere else.
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import service as e2e_service  # noqa: E402  (the black-box tests' way of starting and talking)
from service import HOST, PAGE_HEADERS, PORT, request  # noqa: E402,F401

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PAGE_ADDRESS = f"http://{HOST}:{PORT}/"
EXE_NAME = "启动Vantoor.exe"


def skip(why):
    print(f"skipped: {why}", file=sys.stderr)
    sys.exit(77)


def exe_path():
    """The .exe under test: $VANTOOR_WINDOWS_EXE, else the native build's windows/ folder."""
    explicit = os.environ.get("VANTOOR_WINDOWS_EXE")
    if explicit:
        return explicit
    return os.path.join(os.environ.get("VANTOOR_BUILD", "build"), "windows", EXE_NAME)


def require_wine():
    """Skips (exit 77) outside the sandbox, without wine64, or without the .exe."""
    if os.environ.get("VANTOOR_IN_SANDBOX") != "1":
        skip("run through tests/sandbox.sh (ctest does)")
    if not os.access(WINE, os.X_OK):
        skip(f"{WINE} is missing (scripts/setup.sh installs wine64)")
    if not os.path.isfile(exe_path()):
        skip(f"no Windows program at {exe_path()} (needs x86_64-w64-mingw32-g++-posix)")


NOBODY = 65534


class Prefix:
    """A wine prefix of its own, removed with its wineserver at the end.

    unprivileged=True runs wine as nobody without capabilities: no raw
    sockets, so ICMP works only where ping_group_range allows it."""

    def __init__(self, unprivileged=False):
        self.root = tempfile.mkdtemp(prefix="vantoor-wine-")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.runner = []
        self.user = pwd.getpwuid(os.getuid()).pw_name
        if unprivileged:
            os.chmod(self.root, 0o755)
            os.chown(self.home, NOBODY, NOBODY)
            self.runner = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           "--inh-caps=-all"]
            self.user = pwd.getpwuid(NOBODY).pw_name
        self.path = os.path.join(self.home, "prefix")
        self.env = dict(os.environ, HOME=self.home, USER=self.user, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def run(self, args, env=None, **kw):
        """`env` adds to the prefix's environment (LANG, say) for this run."""
        return subprocess.run([*self.runner, WINE, *args], env=dict(self.env, **(env or {})), **kw)

    def popen(self, args, env=None, **kw):
        return subprocess.Popen([*self.runner, WINE, *args], env=dict(self.env, **(env or {})), **kw)

    def appdata(self):
        """The Unix folder behind the prefix user's %APPDATA%."""
        return os.path.join(self.path, "drive_c", "users", self.user, "AppData", "Roaming")

    def unix_path(self, windows_path):
        """C:\\a\\b inside the prefix as a Unix path."""
        drive, _, rest = windows_path.partition(":\\")
        assert drive.upper() == "C", windows_path
        return os.path.join(self.path, "drive_c", *rest.split("\\"))

    def record_browser(self):
        """Makes wine's browser hand-off write each address to a file instead.

        Returns that file's path. The first call creates the prefix."""
        record = os.path.join(self.root, "browser.log")
        script = os.path.join(self.root, "browser.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{record}"\n')
        os.chmod(script, 0o755)
        p = self.run(["reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", script, "/f"],
                     capture_output=True)
        assert p.returncode == 0, p.stderr
        return record

    def close(self):
        subprocess.run([*self.runner, WINESERVER, "-k"], env=self.env, capture_output=True)
        subprocess.run([*self.runner, WINESERVER, "-w"], env=self.env, capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Service(e2e_service.Service):
    """One copy of the .exe under wine; its console lines are collected as they come."""

    def __init__(self, prefix, *args, stdin=subprocess.PIPE, env=None):
        self.proc = prefix.popen([exe_path(), *args], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            # Strict: a line that is not UTF-8, or that ends in CR LF, fails the test.
            self.lines.append(raw.decode("utf-8").rstrip("\n"))

    def wait_lines(self, n, timeout=120):
        """The first n lines; the bound covers a fresh prefix's set-up."""
        return super().wait_lines(n, timeout)

    def stderr_text(self):
        if self.proc.poll() is None:
            return "(still running)"
        return self.proc.stderr.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)


def wait_for_file(path, timeout, what, until=bool):
    """The file's text once until(text) holds (by default: once it is not empty)."""
    deadline = time.monotonic() + timeout
    while True:
        text = ""
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
        if until(text):
            return text
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}: {text!r}")
        time.sleep(0.05)


def main(test):
    """Runs test() with a clear report; exit 0, 1, or 77 (skip)."""
    require_wine()
    started = time.monotonic()
    try:
        test()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
    print(f"ok ({time.monotonic() - started:.1f} s under wine)")
