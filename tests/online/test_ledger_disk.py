"""The ledger's file on disk, against the real binary: owner-only modes
however it was made, a WAL that stays bounded under back-to-back commits
and is emptied once idle, and a clean end on SIGTERM and SIGINT."""
import os
import signal
import stat
import tempfile
import threading
import time
import unittest

from online_site import Site, account, change, require_sandbox

CREW = ("vantoor-crew", "correct horse battery")
WAL_BOUND = 64 * 1024 * 1024
IDLE_WAL_BOUND = 4 * 1024 * 1024
WRITERS = 4
WRITE_SECONDS = 8


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def wal_bytes(db):
    try:
        return os.path.getsize(db + "-wal")
    except FileNotFoundError:
        return 0


class LedgerFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.umask = os.umask(0o022)

    @classmethod
    def tearDownClass(cls):
        os.umask(cls.umask)

    def test_files_are_owner_only_however_made(self):
        # Account first, then serve, as the README has it.
        with Site(accounts=[CREW], port=8090) as site:
            site.sync(site.token(*CREW), [change("10.1.1.1")])
            for suffix in ("", "-wal", "-shm"):
                self.assertEqual(mode(site.db + suffix), 0o600, suffix)
            db = site.db
        # Files left readable by others (an older copy) are made owner-only again.
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.chmod(db + suffix, 0o644)
        with Site(db=db, port=8090) as site:
            site.token(*CREW)
            for suffix in ("", "-wal", "-shm"):
                self.assertEqual(mode(site.db + suffix), 0o600, suffix)
        # The account command alone, on a file made beforehand.
        fresh = os.path.join(tempfile.mkdtemp(prefix="vantoor-online-"), "ledger.db")
        open(fresh, "w").close()
        os.chmod(fresh, 0o644)
        done = account(fresh, *CREW)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(mode(fresh), 0o600)

    def test_the_wal_stays_bounded_and_shrinks_when_idle(self):
        site = Site(accounts=[CREW], port=8091).started()
        try:
            auths = [site.token(*CREW) for _ in range(WRITERS)]
            stop = threading.Event()
            largest = [0]
            failures = []

            def writer(n):
                revs = {}
                end = time.monotonic() + WRITE_SECONDS
                while time.monotonic() < end:
                    ips = [f"10.{n}.{i // 250}.{i % 250 + 1}" for i in range(200)]
                    status, _, answer = site.sync(auths[n], [change(ip, note="门" * 100, base=revs.get(ip, ""))
                                                             for ip in ips])
                    if status != 200:
                        failures.append(status)
                        return
                    revs = {ip: answer["rows"][ip]["rev"] for ip in ips}

            def watch():
                while not stop.is_set():
                    largest[0] = max(largest[0], wal_bytes(site.db))
                    time.sleep(0.02)

            watcher = threading.Thread(target=watch)
            watcher.start()
            threads = [threading.Thread(target=writer, args=(n,)) for n in range(WRITERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            stop.set()
            watcher.join()
            self.assertEqual(failures, [])
            self.assertLessEqual(largest[0], WAL_BOUND)

            deadline = time.monotonic() + 10
            while wal_bytes(site.db) > IDLE_WAL_BOUND and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertLessEqual(wal_bytes(site.db), IDLE_WAL_BOUND)
        finally:
            site.stop()

    def test_a_stop_signal_ends_the_site_cleanly(self):
        db = None
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                site = Site(db=db, accounts=[] if db else [CREW], port=8092).started()
                db = site.db
                auth = site.token(*CREW)
                self.assertEqual(site.sync(auth, [change(f"10.2.2.{sig.value}")])[0], 200)
                site.proc.send_signal(sig)
                self.assertEqual(site.proc.wait(timeout=20), 0)
                site.stop()
                self.assertEqual(wal_bytes(db), 0)
        with Site(db=db, port=8092) as site:
            rows = site.sync(site.token(*CREW))[2]["rows"]
            self.assertEqual(set(rows), {f"10.2.2.{s.value}" for s in (signal.SIGTERM, signal.SIGINT)})


if __name__ == "__main__":
    unittest.main()
