"""The Windows program under wine, on loopback: its console lines, the page
and the API, the Host guard, a label saved under the prefix's APPDATA, the
browser hand-off through rundll32, the hand-over to a running copy, the
exit statuses of help, a bad option and the fatal path, lines that end in a
line feed alone, a data folder only its user may open, and system error texts
in UTF-8 on a Chinese Windows. Also the package beside it:
Quorvel-Windows.zip holds exactly that program."""
import json
import os
import pty
import re
import shutil
import socket
import subprocess
import time
import zipfile

from wine import (EXE_NAME, HOST, PAGE_ADDRESS, PAGE_HEADERS, PORT, Prefix, Service, exe_path, main, request,
                  wait_for_file)

SOURCE = os.environ.get("VANTOOR_SOURCE", ".")
FIRST_LINE = "摄像机Vantoor  " + PAGE_ADDRESS
SECOND_LINE_START = "找线时请让这个窗口开着。网线记录存在： "
WRONG_HOST = "请用启动工具自动打开的网页"
PORT_TAKEN = "找线工具用的 17671 号被其他程序占了："
PRESS_ENTER = "按回车退出"
OPTION_HELP = ("网线记录保存位置", "不打开浏览器")
ROWS = {"192.168.1.10": {"sw": "A", "port": "1", "note": "", "rev": "", "dirty": False, "at": 0}}


def check_service(prefix, browser_log):
    with Service(prefix) as first:
        line1, line2 = first.wait_lines(2)
        assert line1 == FIRST_LINE, line1
        assert line2.startswith(SECOND_LINE_START), line2
        # The book's place as Windows names it, inside %APPDATA%.
        labels_file = prefix.unix_path(line2[len(SECOND_LINE_START):])
        assert labels_file == os.path.join(prefix.appdata(), "TolvaneField", "labels.json"), line2

        status, _, body = request("GET", "/api/state")
        assert status == 200, (status, body)
        state = json.loads(body)
        assert state["devices"] in (None, []) and state["events"] in (None, []), state

        # The page files are compiled in: the page is the source file, byte for byte.
        status, headers, body = request("GET", "/")
        with open(os.path.join(SOURCE, "ui", "index.html"), "rb") as f:
            assert (status, body) == (200, f.read()), (status, body[:200])
        assert headers["content-type"].startswith("text/html"), headers

        status, headers, body = request("GET", "/api/state", headers={"Host": f"example.com:{PORT}"})
        assert (status, body.decode()) == (403, WRONG_HOST + "\n"), (status, body)
        assert headers["content-type"].startswith("text/plain"), headers

        # A label saved: written under the prefix's APPDATA with the secure
        # random version, through the temporary file and the replacing move.
        status, _, body = request("POST", "/api/labels", {"version": "", "rows": ROWS}, PAGE_HEADERS)
        assert status == 200, (status, body)
        saved = json.loads(body)
        assert re.fullmatch(r"[0-9a-f]{24}", saved["version"]) and saved["rows"] == ROWS, saved
        status, _, body = request("GET", "/api/labels")
        assert status == 200 and json.loads(body) == saved, (status, body)
        with open(labels_file, "rb") as f:
            assert f.read() == body
        assert os.listdir(os.path.dirname(labels_file)) == ["labels.json"], os.listdir(os.path.dirname(labels_file))

        # The browser was opened on the page, through rundll32 and wine's hand-off.
        assert wait_for_file(browser_log, 60, "the browser hand-off") == PAGE_ADDRESS + "\n"

        # A second copy finds the first, opens the browser on it and ends with 0.
        second = Service(prefix)
        assert second.proc.wait(timeout=120) == 0, second.stderr_text()
        second._reader.join()
        assert second.lines == [], second.lines
        opened = wait_for_file(browser_log, 60, "the second browser hand-off",
                               until=lambda text: text.count("\n") >= 2)
        assert opened == (PAGE_ADDRESS + "\n") * 2, opened
        assert first.proc.poll() is None and request("GET", "/api/state")[0] == 200


def check_fatal_path(prefix):
    """The port held by something that is not the service: the complaint, then
    "按回车退出", and the program waits for Enter (or the end of input), exit 1."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # wineserver lets go of a killed copy's listener a moment after it dies.
    deadline = time.monotonic() + 30
    while True:
        try:
            holder.bind((HOST, PORT))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    holder.listen(8)  # never accepts: the hand-over probe gets no answer
    try:
        with Service(prefix, "-no-browser") as waiting:
            assert waiting.wait_lines(1) == [PRESS_ENTER]
            time.sleep(1)
            assert waiting.proc.poll() is None, "exited without waiting for Enter"
            waiting.proc.stdin.write(b"\r\n")
            waiting.proc.stdin.flush()
            assert waiting.proc.wait(timeout=60) == 1
            complaint = waiting.proc.stderr.read().decode("utf-8")
            assert complaint.startswith(PORT_TAKEN) and complaint.endswith("\n"), complaint
            assert "\r" not in complaint, repr(complaint)
        with Service(prefix, "-no-browser", stdin=subprocess.DEVNULL) as ended:
            assert ended.proc.wait(timeout=60) == 1
            ended._reader.join()
            assert ended.lines == [PRESS_ENTER], ended.lines
    finally:
        holder.close()


def check_command_line(prefix):
    help_run = prefix.run([exe_path(), "-h"], capture_output=True, stdin=subprocess.DEVNULL)
    usage = help_run.stderr.decode("utf-8")
    assert help_run.returncode == 0 and f"Usage of {EXE_NAME}:" in usage, (help_run.returncode, usage)
    assert all(text in usage for text in OPTION_HELP), usage

    bad = prefix.run([exe_path(), "-bogus"], capture_output=True, stdin=subprocess.DEVNULL)
    complaint = bad.stderr.decode("utf-8")
    assert bad.returncode == 2 and "-bogus" in complaint.splitlines()[0], (bad.returncode, complaint)
    assert all(text in complaint for text in OPTION_HELP), complaint
    assert bad.stdout == b"" and help_run.stdout == b""
    # On a pipe the lines end in a line feed alone, as the text has them.
    assert b"\r" not in help_run.stderr + bad.stderr, (help_run.stderr, bad.stderr)


def check_data_folder(prefix):
    """A data folder outside the user's profile gets an access list of its
    own that admits only the user, and labels.json inherits it. Wine keeps
    the list and shows it in the Unix mode: the owner's entry as user and
    group bits, nothing for others (without the list: the umask's 0755)."""
    site = os.path.join(prefix.path, "drive_c", "site")
    with Service(prefix, "-no-browser", "-data-dir", r"C:\site\labels") as svc:
        line2 = svc.wait_lines(2)[1]
        assert line2 == SECOND_LINE_START + r"C:\site\labels\labels.json", line2
        status, _, body = request("POST", "/api/labels", {"version": "", "rows": ROWS}, PAGE_HEADERS)
        assert status == 200, (status, body)
        for path in (site, os.path.join(site, "labels"), os.path.join(site, "labels", "labels.json")):
            mode = os.stat(path).st_mode & 0o777
            assert mode & 0o007 == 0, f"{path}: mode {mode:o}"


def check_error_text(prefix):
    """On a Chinese Windows the system's error texts are Chinese; they reach
    the console in UTF-8 like every other text, not in the ANSI code page.
    A file where the data folder should be makes the store fail to start."""
    open(os.path.join(prefix.path, "drive_c", "blocker"), "w").close()
    # Under a locale that glibc lacks, wine reads Unix file names as ASCII:
    # the program is started under a plain name.
    shutil.copy(exe_path(), os.path.join(prefix.path, "drive_c", "vantoor.exe"))
    p = prefix.run([r"C:\vantoor.exe", "-no-browser", "-data-dir", r"C:\blocker\sub"], capture_output=True,
                   stdin=subprocess.DEVNULL, env={"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}, timeout=120)
    assert p.returncode == 1 and p.stdout == (PRESS_ENTER + "\n").encode(), (p.returncode, p.stdout, p.stderr)
    complaint = p.stderr.decode("utf-8")  # strict: GBK bytes fail here
    cause = complaint.rpartition(": ")[2]
    assert complaint.endswith("\n") and re.search("[\u4e00-\u9fff]", cause), repr(complaint)


def check_console(prefix):
    """On a real console (a terminal behind wine's console) the Chinese help
    texts show as characters, not as one symbol per UTF-8 byte."""
    controller, terminal = pty.openpty()
    p = prefix.popen([exe_path(), "-h"], stdin=terminal, stdout=terminal, stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal is gone once the program has ended
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    assert p.wait(timeout=60) == 0
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode("utf-8", "replace"))
    assert all(t in text for t in OPTION_HELP + ("启动Vantoor",)), repr(text)


def check_package():
    package = os.path.join(os.path.dirname(exe_path()), "Quorvel-Windows.zip")
    with zipfile.ZipFile(package) as z, open(exe_path(), "rb") as f:
        [entry] = z.infolist()
        # The name flagged as UTF-8, so that Windows shows it in Chinese.
        assert entry.filename == EXE_NAME and entry.flag_bits & 0x800, (entry.filename, entry.flag_bits)
        assert z.read(entry) == f.read(), "the package holds another build of the program"


def test():
    check_package()
    with Prefix() as prefix:
        started = time.monotonic()
        browser_log = prefix.record_browser()
        print(f"fresh prefix: {time.monotonic() - started:.1f} s")
        check_service(prefix, browser_log)
        check_fatal_path(prefix)
        check_command_line(prefix)
        check_console(prefix)
        check_data_folder(prefix)
        check_error_text(prefix)


if __name__ == "__main__":
    main(test)
