"""The ledger on PostgreSQL behind more than one site process: requests
answered by whichever process, the limiter shared, a site process killed,
PostgreSQL stopped and started and a standby promoted under writes (no
write answered 200 is lost), the copy from an SQLite ledger, and a server
that cannot be reached at start-up."""
import concurrent.futures
import os
import subprocess
import threading
import time
import unittest

from online_site import BINARY, LEDGER, Site, account, change, check_sanitizers, request, require_sandbox
from postgres import Postgres, available, wait_until

CREW = ("跨进程队", "两个进程共用的密码")


def at(address):
    return {"X-Forwarded-For": address}


class Writers:
    """Threads posting one new row each, round robin over sites, until
    stopped; every answer kept by address."""

    def __init__(self, sites, auth, prefix, count=4):
        self.sites, self.auth, self.prefix = sites, auth, prefix
        self.answered = {}  # address -> status
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._write, args=(n,)) for n in range(count)]
        for t in self.threads:
            t.start()

    def _write(self, n):
        i = 0
        while not self.stopping.is_set():
            ip = f"{self.prefix}.{n}.{i % 250 + 1}" if i < 250 else None
            if ip is None:
                return
            site = self.sites[(n + i) % len(self.sites)]
            try:
                status = site.sync(self.auth, [change(ip, sw=f"写{n}")])[0]
            except OSError:
                status = None  # the process was killed under the request
            with self.lock:
                self.answered[ip] = status
            i += 1
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(60)
        return [ip for ip, status in self.answered.items() if status == 200]


class TwoProcesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        if not available():
            raise unittest.SkipTest("PostgreSQL 15 is not installed")
        cls.pg = Postgres(port=5433)

    @classmethod
    def tearDownClass(cls):
        cls.pg.remove()

    def sites(self, *args, uri=None):
        """Two site processes on one fresh database, started together (the
        schema is made by whichever comes first, under the advisory lock)."""
        uri = uri or self.pg.uri(self.pg.new_database())
        done = account(uri, *CREW)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        a, b = (Site("-behind-proxy", *args, db=uri, port=port) for port in (8090, 8091))
        for site in (a, b):
            self.addCleanup(site.stop)
            site.started()
        return a, b

    def test_any_process_answers_any_request(self):
        a, b = self.sites()
        cases = [
            # (what, the check on the two processes)
            ("login on one, sync on the other", self.login_here_sync_there),
            ("a password change ends the logins of every process", self.password_change_everywhere),
            ("ten failures over two processes hold the account", self.failures_over_two),
            ("twenty posts on one base over two processes apply one", self.twenty_on_one_base),
            ("attempts in flight at either process count at both", self.in_flight_over_two),
        ]
        for what, check in cases:
            with self.subTest(what):
                check(a, b)
        for site in (a, b):
            self.assertNotIn(self.pg.password, site.stderr().decode())

    def login_here_sync_there(self, a, b):
        auth = "Bearer " + a.login(*CREW, at("198.51.100.1"))[2]["token"]
        self.assertEqual(b.sync(auth, [change("10.1.0.1", sw="乙写的")])[0], 200)
        self.assertEqual(a.sync(auth)[2]["rows"]["10.1.0.1"]["sw"], "乙写的")
        self.assertEqual(a.sync(auth, [change("10.1.0.2", sw="甲写的")])[0], 200)
        # B answers from its cache unless the revision moved: it must see A's row.
        self.assertEqual(b.sync(auth)[2]["rows"]["10.1.0.2"]["sw"], "甲写的")
        self.assertEqual(b.logout(auth)[0], 200)
        self.assertEqual(a.sync(auth)[0], 401)

    def password_change_everywhere(self, a, b):
        tokens = ["Bearer " + site.login(*CREW, at("198.51.100.2"))[2]["token"] for site in (a, b, a, b)]
        self.assertEqual([site.sync(t)[0] for site, t in zip((b, a, b, a), tokens)], [200] * 4)
        done = account(a.db, CREW[0], CREW[1] + "新")
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual([site.sync(t)[0] for site in (a, b) for t in tokens], [401] * 8)
        self.assertEqual(b.login(*CREW, at("198.51.100.2"))[0], 401)
        self.assertEqual(account(a.db, *CREW).returncode, 0)

    def failures_over_two(self, a, b):
        name = "被猜的队"
        self.assertEqual(account(a.db, name, "猜不到的长长密码").returncode, 0)
        codes = [(a, b)[i % 2].login(name, f"guess {i}", at(f"203.0.113.{i + 1}"))[0] for i in range(10)]
        self.assertEqual(codes, [401] * 10)
        # An address that guessed waits out the account's hold at either process.
        for site in (a, b):
            status, head, _ = site.login(name, "guess 10", at("203.0.113.1"))
            self.assertEqual(status, 429)
            self.assertIn(int(head["retry-after"]), range(1, 61))
        # One fresh address passes the hold; the spacing after it holds at the other process too.
        self.assertEqual(a.login(name, "guess 11", at("192.0.2.50"))[0], 401)
        status, head, _ = b.login(name, "guess 12", at("192.0.2.51"))
        self.assertEqual(status, 429)
        self.assertIn(int(head["retry-after"]), range(1, 4))

    def twenty_on_one_base(self, a, b):
        auth = "Bearer " + a.login(*CREW, at("198.51.100.3"))[2]["token"]
        answers, lock, start = [], threading.Lock(), threading.Barrier(20)

        def post(n):
            start.wait()
            status, _, answer = (a, b)[n % 2].sync(auth, [change("10.2.0.1", sw=f"第{n}个", base="")])
            with lock:
                answers.append((n, status, answer))

        threads = [threading.Thread(target=post, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual([s for _, s, _ in answers], [200] * 20)
        winners = [n for n, _, answer in answers if answer["rows"]["10.2.0.1"]["sw"] == f"第{n}个"]
        self.assertEqual(len(winners), 1, answers)
        final = a.sync(auth)[2]["rows"]["10.2.0.1"]
        self.assertEqual(final["sw"], f"第{winners[0]}个")
        self.assertEqual(b.sync(auth)[2]["rows"]["10.2.0.1"], final)

    def in_flight_over_two(self, a, b):
        # A login with the right password stays in flight while the test holds
        # its account's row: its token waits for the row.
        database = a.db.rsplit("/", 1)[1]
        cases = [
            # (account, the first login and its answer, in flight, the probe and its wait)
            ("同一地址的队", None, [at("198.51.100.40")] * 8, at("198.51.100.40"), "1"),
            ("猜过一次的队", (at("203.0.113.99"), 401), [at(f"192.0.2.{n}") for n in range(60, 69)],
             at("203.0.113.99"), None),
        ]
        for name, first, holders, probe, wait in cases:
            with self.subTest(name):
                password = "在路上的长长密码"
                self.assertEqual(account(a.db, name, password).returncode, 0)
                if first:
                    self.assertEqual(a.login(name, "guess", first[0])[0], first[1])
                with concurrent.futures.ThreadPoolExecutor(len(holders) + 2) as pool:
                    with self.pg.holding("SELECT 1 FROM accounts WHERE name = :'name' FOR UPDATE", database,
                                         name=name):
                        held = [pool.submit((a, b)[n % 2].login, name, password, head)
                                for n, head in enumerate(holders)]
                        # Every login admitted and in flight: each process checks one, held by
                        # the row; the others wait their turn on its login desk.
                        def in_flight():
                            return int(self.pg.sql("SELECT count(*) FROM limiter_attempts WHERE account = :'name'",
                                                   database, name=name)[0][0]), self.pg.waiting_on_locks(database)
                        self.assertTrue(wait_until(lambda: in_flight() == (len(holders), 2)), in_flight())
                        probes = [pool.submit(site.login, name, "guess", probe) for site in (a, b)]
                        concurrent.futures.wait(probes, timeout=5)
                    for p in probes:
                        status, head, _ = p.result()
                        self.assertEqual(status, 429)
                        if wait:
                            self.assertEqual(head["retry-after"], wait)
                    self.assertEqual([h.result()[0] for h in held], [200] * len(holders))

    def test_a_site_process_killed_during_writes_loses_no_answered_write(self):
        a, b = self.sites()
        auth = "Bearer " + a.login(*CREW, at("198.51.100.4"))[2]["token"]
        writers = Writers([a, b], auth, "10.3")
        time.sleep(1.0)
        a.proc.kill()  # SIGKILL, mid-request
        time.sleep(1.0)
        answered = writers.stop()
        self.assertGreater(len(answered), 0)
        rows = b.sync(auth)[2]["rows"]
        self.assertEqual([ip for ip in answered if ip not in rows], [])

    def test_postgres_stopped_and_started_during_writes(self):
        a, b = self.sites()
        auth = "Bearer " + a.login(*CREW, at("198.51.100.5"))[2]["token"]
        writers = Writers([a, b], auth, "10.4")
        time.sleep(0.5)
        self.pg.stop("fast")
        try:
            # Down: the ledger says so with 503 and when to come back; the page and downloads still answer.
            status, head, answer = a.sync(auth)
            self.assertEqual(status, 503)
            self.assertEqual(answer, {"error": "网上的记录暂时连不上，请过一会儿再试"})
            self.assertIn(int(head["retry-after"]), range(1, 31))
            self.assertEqual(a.login(*CREW, at("198.51.100.5"))[0], 503)
            self.assertEqual(request("GET", "/", port=a.port)[0], 200)
            self.assertEqual(request("GET", "/downloads/none.zip", port=b.port)[0], 404)
        finally:
            self.pg.start()
        # The pools mend themselves.
        self.assertTrue(wait_until(lambda: a.sync(auth)[0] == 200 and b.sync(auth)[0] == 200))
        time.sleep(0.5)
        answered = writers.stop()
        self.assertEqual(sum(1 for s in writers.answered.values() if s == 503) > 0, True)
        rows = a.sync(auth)[2]["rows"]
        self.assertEqual([ip for ip in answered if ip not in rows], [])
        for site in (a, b):
            self.assertNotIn(self.pg.password, site.stderr().decode())


class Failover(unittest.TestCase):
    def setUp(self):
        require_sandbox()
        if not available():
            self.skipTest("PostgreSQL 15 is not installed")

    def test_a_promoted_standby_takes_over_without_losing_answered_writes(self):
        primary = Postgres(port=5441)
        self.addCleanup(primary.remove)
        primary.new_database("ledger")
        standby = Postgres(port=5442, standby_of=primary)
        self.addCleanup(standby.remove)
        primary.make_synchronous()
        uri = (f"postgresql://vantoor:{primary.password}@127.0.0.1:5441,127.0.0.1:5442/ledger"
               "?target_session_attrs=read-write")
        self.assertEqual(account(uri, *CREW).returncode, 0)
        site = Site("-behind-proxy", db=uri, port=8092).started()
        self.addCleanup(site.stop)
        auth = "Bearer " + site.login(*CREW, at("198.51.100.6"))[2]["token"]
        readers = []
        writers = Writers([site], auth, "10.5")
        reading = threading.Event()

        def read():
            while not reading.is_set():
                readers.append(site.sync(auth)[0])
                time.sleep(0.01)

        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(1.0)
        primary.stop("immediate")
        standby.promote()
        self.assertTrue(wait_until(lambda: site.sync(auth)[0] == 200, timeout=30))
        time.sleep(1.0)
        reading.set()
        reader.join(30)
        answered = writers.stop()
        after = [ip for ip, s in writers.answered.items() if s == 200]
        self.assertGreater(len(after), 0)
        rows = site.sync(auth)[2]["rows"]
        self.assertEqual([ip for ip in answered if ip not in rows], [])
        self.assertEqual(set(readers) - {200, 503}, set())
        # The rows are on the promoted standby itself.
        ips = {r[0] for r in standby.sql("SELECT ip FROM book_rows", "ledger")}
        self.assertEqual([ip for ip in answered if ip not in ips], [])


class StartAndCopy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        if not available():
            raise unittest.SkipTest("PostgreSQL 15 is not installed")
        cls.pg = Postgres(port=5434)

    @classmethod
    def tearDownClass(cls):
        cls.pg.remove()

    def test_unreachable_at_start_exits_1_naming_the_host_not_the_password(self):
        secret = "never-shown-secret"
        cases = [
            ("nothing listens", f"postgresql://vantoor:{secret}@127.0.0.1:5999/ledger", "127.0.0.1:5999"),
            ("wrong password", f"postgres://vantoor:{secret}@127.0.0.1:{self.pg.port}/postgres",
             f"127.0.0.1:{self.pg.port}"),
            ("two hosts, neither there", f"postgresql://vantoor:{secret}@127.0.0.1:5998,127.0.0.1:5997/x"
             "?target_session_attrs=read-write", "127.0.0.1:5998,127.0.0.1:5997"),
        ]
        for what, uri, host in cases:
            for command in (["-listen", "127.0.0.1:8093", "-db", uri], ["account", "某队", "-db", uri]):
                with self.subTest(what, command=command[0]):
                    started = time.monotonic()
                    done = subprocess.run([BINARY, *command], input=b"a long password\n", capture_output=True,
                                          timeout=30)
                    check_sanitizers(done.stderr)
                    self.assertEqual(done.returncode, 1)
                    self.assertLess(time.monotonic() - started, 10)
                    err = done.stderr.decode()
                    self.assertIn(host, err)
                    self.assertNotIn(secret, err + done.stdout.decode())

    def test_the_tables_are_brought_up_by_their_version(self):
        database = self.pg.new_database()
        uri = self.pg.uri(database)
        self.assertEqual(account(uri, *CREW).returncode, 0)
        current = self.pg.sql("SELECT version FROM ledger_schema", database)
        # As the program before the attempts in flight were shared left them.
        self.pg.sql("DROP TABLE limiter_attempts; UPDATE ledger_schema SET version = 1", database)
        with Site(db=uri, port=8096) as site:
            self.assertEqual(self.pg.sql("SELECT version FROM ledger_schema", database), current)
            self.assertEqual(site.login(*CREW)[0], 200)
            self.assertEqual(self.pg.sql("SELECT count(*) FROM limiter_attempts", database), [["0"]])
        # A newer program's tables are left alone, by the site and by the account command.
        self.pg.sql("UPDATE ledger_schema SET version = 1000", database)
        for command in (["-listen", "127.0.0.1:8096", "-db", uri], ["account", "某队", "-db", uri]):
            with self.subTest(command=command[0]):
                done = subprocess.run([BINARY, *command], input=b"a long password\n", capture_output=True,
                                      timeout=30)
                check_sanitizers(done.stderr)
                self.assertEqual(done.returncode, 1)
                self.assertIn("1000", done.stderr.decode())
                self.assertNotIn("连不上", done.stderr.decode())
        self.assertEqual(self.pg.sql("SELECT version FROM ledger_schema", database), [["1000"]])
        self.assertEqual(self.pg.sql("SELECT name FROM accounts", database), [[CREW[0]]])

    def test_password_from_pgpassword(self):
        database = self.pg.new_database()
        env = {**os.environ, "PGPASSWORD": self.pg.password}
        done = subprocess.run([BINARY, "account", CREW[0], "-db", self.pg.uri(database, password=False)],
                              input=(CREW[1] + "\n").encode(), capture_output=True, timeout=60, env=env)
        check_sanitizers(done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(self.pg.sql("SELECT name FROM accounts", database), [[CREW[0]]])

    def test_copy_from_an_sqlite_ledger(self):
        with Site(accounts=[CREW], port=8094) as old:
            auth = old.token(*CREW)
            rows = [change(f"10.6.0.{i}", sw="旧", note=f"第{i}个") for i in range(1, 31)]
            self.assertEqual(old.sync(auth, rows)[0], 200)
            self.assertEqual(old.login(*CREW)[0], 200)
            before = old.sync(auth)[2]
        database = self.pg.new_database()
        uri = self.pg.uri(database)
        done = subprocess.run([BINARY, "copy", "-db", old.db, "-to", uri], capture_output=True, timeout=60)
        check_sanitizers(done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        line = done.stdout.decode()
        self.assertIn("账号 1 个，登录 2 个，记录 30 条，认得的地址 1 个", line)
        self.assertNotIn(self.pg.password, line + done.stderr.decode())

        with Site(db=uri, port=8095) as new:
            # The old token still works: nobody logs in again.
            self.assertEqual(new.sync(auth)[2], before)
            self.assertEqual(new.sync(auth, [change("10.6.0.1", sw="新", base=before["rows"]["10.6.0.1"]["rev"])])[0],
                             200)
            fresh = new.token(*CREW)
            self.assertEqual(new.sync(fresh)[2]["rows"]["10.6.0.1"]["sw"], "新")
            # A new account on the copy takes a number after the copied ones.
            self.assertEqual(account(uri, "后来的队", "后来的队的长密码").returncode, 0)
            self.assertEqual(new.login("后来的队", "后来的队的长密码")[0], 200)

        again = subprocess.run([BINARY, "copy", "-db", old.db, "-to", uri], capture_output=True, timeout=60)
        check_sanitizers(again.stderr)
        self.assertEqual(again.returncode, 1)
        self.assertIn("已经有账号", again.stderr.decode())


if __name__ == "__main__":
    unittest.main()
