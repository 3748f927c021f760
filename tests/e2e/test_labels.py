"""The label book routes of the real binary: reading and saving, every
refusal with its status and message, the version race, and a damaged
labels.json at start-up."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from service import BINARY, PAGE_HEADERS, Service, get_json, post_json, request, require_sandbox

UNREADABLE = "网线记录没有读出来，请再试一次"
ROWS_MISSING = "记录没读出来，或已超过 4096 条"
BAD_ROW = "请检查 IP、交换机名字、插孔号和位置"
STALE = "有人刚保存了记录，请再试一次"
DAMAGED = "原有的网线记录没有打开。请保留 labels.json 文件，找管电脑的人帮忙"


def row(sw="S1", port="01", note="", rev="", dirty=False, at=0):
    return {"sw": sw, "port": port, "note": note, "rev": rev, "dirty": dirty, "at": at}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class LabelRoutes(unittest.TestCase):
    def setUp(self):
        self.svc = Service().started()
        self.addCleanup(self.svc.stop)
        self.file = os.path.join(self.svc.data_dir, "labels.json")

    def test_first_save_round_trip_and_stale_version(self):
        status, book = get_json("/api/labels")
        self.assertEqual((status, book), (200, {"version": "", "rows": {}}))
        self.assertFalse(os.path.exists(self.file), "no file before the first save")

        rows = {"192.168.1.9": row(note="东门<2>&"),
                "192.168.1.10": row(sw="S2", dirty=True, at=1700000000000)}
        status, saved = post_json("/api/labels", {"version": "", "rows": rows})
        self.assertEqual(status, 200, saved)
        self.assertRegex(saved["version"], r"^[0-9a-f]{24}$")
        self.assertEqual(saved["rows"], rows)

        # The file holds exactly what GET answers: key order, escapes, one line feed.
        status, headers, body = request("GET", "/api/labels")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(read_bytes(self.file), body)
        text = body.decode()
        self.assertTrue(text.endswith("}\n") and text.count("\n") == 1)
        self.assertLess(text.index('"192.168.1.10"'), text.index('"192.168.1.9"'))
        self.assertIn(r'"note":"东门\u003c2\u003e\u0026"', text)

        status, headers, body = request("HEAD", "/api/labels")
        self.assertEqual((status, body), (200, b""))

        # The same rows again: a new version; the old version is now stale.
        status, again = post_json("/api/labels", {"version": saved["version"], "rows": rows})
        self.assertEqual(status, 200)
        self.assertNotEqual(again["version"], saved["version"])
        self.assertEqual(post_json("/api/labels", {"version": saved["version"], "rows": {}}),
                         (409, {"error": STALE}))
        self.assertEqual(get_json("/api/labels"), (200, again))

    def test_refusals_change_nothing(self):
        status, saved = post_json("/api/labels", {"version": "", "rows": {"10.0.0.1": row()}})
        self.assertEqual(status, 200)
        before = read_bytes(self.file)
        version = saved["version"]
        cases = [
            (b'{"version":"","rows":{}} {}', UNREADABLE),
            (b'{"version":"","rows":{}', UNREADABLE),
            (json.dumps({"version": version, "rows": {"10.0.0.1": {**row(), "colour": "red"}}}).encode(),
             UNREADABLE),
            (json.dumps({"version": version, "rows": {"10.0.0.1": {**row(), "at": 1.5}}}).encode(),
             UNREADABLE),
            (json.dumps({"version": version}).encode(), ROWS_MISSING),
            (json.dumps({"version": version, "rows": None}).encode(), ROWS_MISSING),
            (json.dumps({"version": version, "rows": {"8.8.8.8": row()}}).encode(), BAD_ROW),
            (json.dumps({"version": version, "rows": {"192.168.001.5": row()}}).encode(), BAD_ROW),
            (json.dumps({"version": version, "rows": {"10.0.0.1": row(sw="\u3000\u3000")}}).encode(),
             BAD_ROW),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                self.assertEqual(post_json("/api/labels", body), (400, {"error": message}))
        self.assertEqual(read_bytes(self.file), before)
        self.assertEqual(get_json("/api/labels"), (200, saved))

    def test_concurrent_saves_on_one_version_exactly_one_wins(self):
        _, start = get_json("/api/labels")
        results = []
        barrier = threading.Barrier(16)

        def save(n):
            barrier.wait()
            results.append(post_json("/api/labels", {"version": start["version"],
                                                      "rows": {"10.0.0.1": row(note=str(n))}}))

        threads = [threading.Thread(target=save, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        winners = [book for status, book in results if status == 200]
        self.assertEqual(len(winners), 1, results)
        self.assertEqual(sorted(status for status, _ in results), [200] + [409] * 15)
        self.assertEqual(get_json("/api/labels"), (200, winners[0]))
        self.assertEqual(json.loads(read_bytes(self.file)), winners[0])


class LabelsFileAtStartUp(unittest.TestCase):
    def test_lenient_file_loads_and_is_written_back_in_lower_case(self):
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "labels.json"), "w") as f:
            f.write('{"Version":"v1","Rows":{"10.0.0.1":{"SW":"S","port":"1","colour":"red"}},'
                    '"ROWS":{"10.0.0.2":{"sw":"T","port":"2"}},"extra":true}')
        with Service(data_dir=folder).started():
            status, book = get_json("/api/labels")
            self.assertEqual(status, 200)
            self.assertEqual(book, {"version": "v1",
                                    "rows": {"10.0.0.1": row("S", "1"), "10.0.0.2": row("T", "2")}})
            status, saved = post_json("/api/labels", book)
            self.assertEqual(status, 200)
        text = read_bytes(os.path.join(folder, "labels.json")).decode()
        self.assertEqual(json.loads(text), saved)
        self.assertNotRegex(text, "Version|Rows|SW|colour|extra")

    def test_damaged_file_stops_start_up_and_stays(self):
        for content in (b'{"version":"v","rows":null}\n', b'{"version":"v","rows":{"10.0.0.1":{"sw":"S'):
            with self.subTest(content=content):
                folder = tempfile.mkdtemp()
                path = os.path.join(folder, "labels.json")
                with open(path, "wb") as f:
                    f.write(content)
                proc = subprocess.run([BINARY, "-no-browser", "-data-dir", folder], input=b"",
                                      capture_output=True, timeout=15)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr.decode(), DAMAGED + "\n")
                self.assertEqual(proc.stdout.decode(), "按回车退出\n")
                self.assertEqual(read_bytes(path), content)
                self.assertEqual(os.listdir(folder), ["labels.json"])
                # The port was given back: the next start serves.
                os.remove(path)
                with Service(data_dir=folder).started():
                    self.assertEqual(get_json("/api/labels"), (200, {"version": "", "rows": {}}))


class SlowDisk(unittest.TestCase):
    """Label saves wait for the disk on threads of their own: with every
    fsync slowed to 3 s, the page's polls are still answered meanwhile."""

    def test_state_is_answered_while_a_save_waits_for_the_disk(self):
        if not shutil.which("strace"):
            self.skipTest("strace is missing (scripts/setup.sh installs it)")
        tracer = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                  "-e", "inject=fsync:delay_exit=3000000")
        svc = Service(prefix=tracer).started()
        self.addCleanup(svc.stop)
        finished = {}

        def call(name, method, path, body=None):
            finished[name] = (request(method, path, body=body, headers=PAGE_HEADERS, timeout=20)[0],
                              time.monotonic())

        save = threading.Thread(target=call, args=("save", "POST", "/api/labels",
                                                   {"version": "", "rows": {"10.0.0.1": row()}}))
        read = threading.Thread(target=call, args=("read", "GET", "/api/labels"))
        started = time.monotonic()
        save.start()
        time.sleep(0.3)
        read.start()
        time.sleep(0.3)
        for _ in range(3):
            status, _ = get_json("/api/state")
            self.assertEqual(status, 200)
        answered = time.monotonic()
        save.join()
        read.join()
        self.assertEqual(finished["save"][0], 200)
        self.assertEqual(finished["read"][0], 200)
        self.assertGreater(finished["save"][1] - started, 2.5, "fsync was not slowed")
        # The polls must not have waited for the save.
        self.assertLess(answered, finished["save"][1], "the polls waited for the save")


if __name__ == "__main__":
    require_sandbox()
    unittest.main()
