"""The service killed at random moments while it saves: labels.json is
always one whole book, the last one answered 200 or one still in flight,
and the next start serves exactly that book."""
import json
import os
import random
import threading
import time
import unittest

from service import Service, get_json, post_json, require_sandbox

ROUNDS = 25


def rows_for(n):
    # Enough rows that a write takes a little while, each save telling itself apart by `at`.
    return {f"192.168.{i // 200}.{i % 200 + 1}": {"sw": f"交换机{i}", "port": str(i), "note": "x" * 40,
                                                 "rev": "", "dirty": n % 2 == 0, "at": n}
            for i in range(600)}


class CrashLoop(unittest.TestCase):
    def test_killed_while_saving_leaves_a_whole_book(self):
        rng = random.Random(os.environ.get("LABELS_CRASH_SEED", "17671"))
        folder = None
        counter = 0
        answered = None  # the last book that was answered 200
        for _ in range(ROUNDS):
            svc = Service(data_dir=folder).started()
            folder = svc.data_dir
            status, book = get_json("/api/labels")
            self.assertEqual(status, 200)
            stop = threading.Event()

            def saver():
                nonlocal counter, answered
                version = book["version"]
                while not stop.is_set():
                    counter += 1
                    try:
                        status, reply = post_json("/api/labels",
                                                  {"version": version, "rows": rows_for(counter)})
                    except (OSError, ValueError):
                        return  # the service is gone
                    if status != 200:
                        return
                    version = reply["version"]
                    answered = reply

            thread = threading.Thread(target=saver)
            thread.start()
            time.sleep(rng.uniform(0.0, 0.3))
            svc.proc.kill()
            svc.proc.wait(timeout=10)
            stop.set()
            thread.join(timeout=20)
            svc.stop()

            path = os.path.join(folder, "labels.json")
            if not os.path.exists(path):
                self.assertIsNone(answered, "a save answered 200 but left no file")
                continue
            with open(path, "rb") as f:
                on_disk = json.loads(f.read())  # fails on a cut-off file
            self.assertRegex(on_disk["version"], r"^[0-9a-f]{24}$")
            ats = {row["at"] for row in on_disk["rows"].values()}
            self.assertEqual(len(ats), 1)
            at = ats.pop()
            self.assertEqual(on_disk["rows"], rows_for(at))
            # Never older than the last save that was answered, never one that was not sent.
            self.assertGreaterEqual(at, answered["rows"]["192.168.0.1"]["at"] if answered else 0)
            self.assertLessEqual(at, counter)

            with Service(data_dir=folder).started():
                self.assertEqual(get_json("/api/labels"), (200, on_disk))
                # A save cut off by the kill leaves its temporary file; start-up clears it.
                self.assertEqual([n for n in os.listdir(folder) if n.startswith(".labels-")], [])
            answered = on_disk


if __name__ == "__main__":
    require_sandbox()
    unittest.main()
