"""The online site killed with SIGKILL during a burst of accepted changes:
every change that was answered 200 is in the ledger after a restart."""
import os
import random
import threading
import time
import unittest

from online_site import Site, change, require_sandbox

CREW = ("vantoor-crew", "correct horse battery")
ROUNDS = 6
WRITERS = 3


class KilledWhileSyncing(unittest.TestCase):
    def test_every_answered_change_survives(self):
        require_sandbox()
        rng = random.Random(os.environ.get("LEDGER_CRASH_SEED", "8080"))
        db = None
        answered = {}  # address -> (sw, rev) of the last change answered 200
        lock = threading.Lock()
        for round_ in range(ROUNDS):
            site = Site(db=db, accounts=[] if db else [CREW]).started()
            db = site.db
            auth = site.token(*CREW)
            stop = threading.Event()

            def writer(n):
                i = 0
                while not stop.is_set():
                    i += 1
                    ip = f"10.{round_}.{n}.{i % 250 + 1}"
                    with lock:
                        base = answered.get(ip, ("", ""))[1]
                    sw = f"r{round_}w{n}c{i}"
                    try:
                        status, _, reply = site.sync(auth, [change(ip, sw=sw, base=base)])
                    except (OSError, ValueError):
                        return  # the site is gone
                    if status != 200:
                        return
                    row = reply["rows"][ip]
                    if row["sw"] == sw:
                        with lock:
                            answered[ip] = (sw, row["rev"])

            threads = [threading.Thread(target=writer, args=(n,)) for n in range(WRITERS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.3, 1.0))
            site.proc.kill()
            site.proc.wait(timeout=10)
            stop.set()
            for t in threads:
                t.join(timeout=30)
            site.stop()

        self.assertGreater(len(answered), ROUNDS)
        with Site(db=db) as site:
            rows = site.sync(site.token(*CREW))[2]["rows"]
        for ip, (sw, rev) in answered.items():
            self.assertEqual((rows[ip]["sw"], rows[ip]["rev"]), (sw, rev), ip)


if __name__ == "__main__":
    unittest.main()
