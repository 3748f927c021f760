"""A stop request to the local program (SIGTERM, as a service manager or
Ctrl-C sends it) is a graceful stop: the saves in flight finish, labels.json
is whole and holds the last book a save answered, and the exit code is 0."""
import json
import os
import signal
import threading
import time
import unittest

from service import PAGE_HEADERS, Service, get_json, request, require_sandbox

ROWS = 3000  # a book large enough that its saves take a while


def book(version, note):
    rows = {f"10.0.{n // 250}.{n % 250 + 1}": {"sw": "S1", "port": f"{n % 48 + 1:02d}",
                                                                 "note": note, "rev": "", "dirty": False, "at": 0}
            for n in range(ROWS)}
    return json.dumps({"version": version, "rows": rows}).encode()


class GracefulStop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()

    def test_sigterm_during_saves_leaves_a_whole_labels_file(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                svc = Service().started()
                try:
                    answered = []
                    stop = threading.Event()

                    def save_until_stopped():
                        _, current = get_json("/api/labels")
                        version, n = current["version"], 0
                        while not stop.is_set():
                            try:
                                status, _, body = request("POST", "/api/labels", body=book(version, f"save {n}"),
                                                          headers=PAGE_HEADERS, timeout=30)
                            except OSError:
                                return  # the service has gone
                            if status != 200:
                                return
                            version = json.loads(body)["version"]
                            answered.append(version)
                            n += 1

                    saver = threading.Thread(target=save_until_stopped)
                    saver.start()
                    deadline = time.monotonic() + 60
                    while len(answered) < 3 and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertGreaterEqual(len(answered), 3)
                    svc.proc.send_signal(sig)
                    code = svc.proc.wait(timeout=30)
                    stop.set()
                    saver.join(30)
                    self.assertEqual(code, 0, svc.stderr().decode("utf-8", "replace"))
                    with open(os.path.join(svc.data_dir, "labels.json"), "rb") as f:
                        saved = json.loads(f.read())
                    self.assertEqual(len(saved["rows"]), ROWS)
                    # The save in flight at the signal finished and was answered.
                    self.assertEqual(saved["version"], answered[-1])
                    leftovers = [n for n in os.listdir(svc.data_dir) if n.startswith(".labels-")]
                    self.assertEqual(leftovers, [])
                finally:
                    svc.stop()


if __name__ == "__main__":
    unittest.main()
