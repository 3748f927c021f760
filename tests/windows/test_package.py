"""The Windows package as a crew gets it from its own site: downloaded from
a site started with -origin, unpacked, and its program started under wine
from the unpacked folder with no ledger option names that origin on its
start line, in its CSP and in its page."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

from wine import EXE_NAME, WINE, Prefix, main, request, skip

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "online"))
from online_site import Program, Site  # noqa: E402

PACKAGE = os.path.join(os.environ.get("VANTOOR_BUILD", "build"), "windows", "Quorvel-Windows.zip")
ORIGIN = "https://vantoor.crew-own-site.test"
SITE_PORT = 8091


def unpacked(body):
    """The package checked and unpacked into a fresh folder."""
    folder = tempfile.mkdtemp(prefix="vantoor-unpacked-")
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        assert z.testzip() is None
        z.extractall(folder)
    if shutil.which("unzip"):
        with tempfile.NamedTemporaryFile(suffix=".zip") as f:
            f.write(body)
            f.flush()
            tested = subprocess.run(["unzip", "-t", f.name], capture_output=True)
            assert tested.returncode == 0, tested.stdout.decode("utf-8", "replace")
    assert sorted(os.listdir(folder)) == sorted([EXE_NAME, "vantoor.ini"]), os.listdir(folder)
    return folder


def test():
    if not os.path.isfile(PACKAGE):
        skip(f"no Windows package at {PACKAGE}")
    with Site("-origin", ORIGIN, port=SITE_PORT) as site:
        status, _, body = request("GET", "/downloads/Quorvel-Windows.zip", port=site.port, timeout=60)
    assert status == 200, status
    folder = unpacked(body)
    with Prefix() as prefix:
        # No ledger option: only the settings file beside the program says where.
        program = Program([*prefix.runner, WINE, os.path.join(folder, EXE_NAME), "-no-browser"], env=prefix.env)
        try:
            line = program.wait_lines(3, timeout=120)[2]
            assert ORIGIN in line and "vantoor.ini" in line, line
            status, head, script = request("GET", "/common.js")
            assert status == 200, status
            assert f"connect-src 'self' {ORIGIN};" in head["content-security-policy"], head
            assert f'export const ledgerOrigin = "{ORIGIN}";'.encode() in script
        finally:
            program.stop()
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(test)
