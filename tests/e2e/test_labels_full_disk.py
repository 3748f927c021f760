"""A save onto a full disk: the data folder is a tiny tmpfs mounted inside
the test's own mount namespace. The save answers 500 and changes nothing."""
import json
import os
import subprocess
import tempfile
import unittest

from service import Service, get_json, post_json, require_sandbox

NOT_SAVED = "没有存好。请检查电脑磁盘是否已满，或换一个可以保存文件的位置"


def big_rows():
    """The most rows a book may hold, each with a long note: far more than the disk takes."""
    return {f"10.1.{i // 256}.{i % 256}": {"sw": "交换机", "port": str(i), "note": "n" * 100, "rev": "",
                                           "dirty": False, "at": i}
            for i in range(4096)}


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.folder],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", self.folder])

    def test_full_disk_answers_500_and_changes_nothing(self):
        with Service(data_dir=self.folder).started():
            first = {"version": "", "rows": {"10.0.0.1": {"sw": "S", "port": "1"}}}
            status, saved = post_json("/api/labels", first)
            self.assertEqual(status, 200, saved)
            path = os.path.join(self.folder, "labels.json")
            with open(path, "rb") as f:
                before = f.read()

            for _ in range(2):  # a second try finds the disk as full and nothing left over
                self.assertEqual(post_json("/api/labels", {"version": saved["version"], "rows": big_rows()}),
                                 (500, {"error": NOT_SAVED}))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(get_json("/api/labels"), (200, saved))
                self.assertEqual(os.listdir(self.folder), ["labels.json"])

            # Once the book fits again the same version saves.
            status, after = post_json("/api/labels", {"version": saved["version"], "rows": {}})
            self.assertEqual(status, 200)
            with open(path, "rb") as f:
                self.assertEqual(json.loads(f.read()), after)


if __name__ == "__main__":
    require_sandbox()
    unittest.main()
