"""The online site's ledger as the page uses it, against the real binary:
login, sync, refusals, tokens ending, guessing, CORS, accounts apart."""
import concurrent.futures
import threading
import time
import unittest

from online_site import LEDGER, JSON, Site, account, change, require_sandbox

CREW = ("vantoor-crew", "correct horse battery")
CHINESE = ("工友队", "八个汉字的好密码")
OTHER = ("second-crew", "another long password")
TOKENS = ("令牌队", "令牌队用的长长密码")


class Ledger(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.site = Site(accounts=[CREW, CHINESE, OTHER, TOKENS]).started()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def test_start_line_names_the_address_and_database(self):
        self.assertEqual(len(self.site.lines), 1)
        self.assertIn("http://127.0.0.1:8080/", self.site.lines[0])
        self.assertIn(self.site.shown, self.site.lines[0])

    def test_login_right_and_wrong(self):
        for (name, password), status in [(CREW, 200), (CHINESE, 200), ((CREW[0], "wrong password"), 401),
                                         ((CHINESE[0], CREW[1]), 401), (("nobody", CREW[1]), 401)]:
            with self.subTest(name=name, password=password):
                code, head, answer = self.site.login(name, password, {"X-Forwarded-For": "ignored"})
                self.assertEqual(code, status)
                self.assertEqual(head["content-type"], "application/json; charset=utf-8")
                if status == 200:
                    self.assertRegex(answer["token"], "^[0-9a-f]{64}$")
                else:
                    self.assertEqual(answer, {"error": "账号或密码不对"})

    def test_sync_merges_changes_on_the_current_revision(self):
        auth = self.site.token(*CREW)
        status, head, answer = self.site.sync(auth)
        self.assertEqual(status, 200)
        start = answer["rows"]

        status, _, answer = self.site.sync(auth, [change("192.168.7.1", note="门口 <东>"), change("192.168.7.2")])
        self.assertEqual(status, 200)
        first = answer["rows"]["192.168.7.1"]
        self.assertEqual(set(first), {"sw", "port", "note", "rev", "dirty", "at"})
        self.assertEqual((first["note"], first["dirty"]), ("门口 <东>", False))
        self.assertLessEqual(len(first["rev"].encode()), 64)

        # A stale base is not applied; the answer holds the ledger's row.
        status, _, answer = self.site.sync(auth, [change("192.168.7.1", sw="别人", base=""),
                                                  change("192.168.7.2", sw="新", base=answer["rows"]["192.168.7.2"]["rev"])])
        self.assertEqual(status, 200)
        self.assertEqual(answer["rows"]["192.168.7.1"], first)
        self.assertEqual(answer["rows"]["192.168.7.2"]["sw"], "新")
        status, _, again = self.site.sync(auth)
        self.assertEqual(again, answer)
        self.assertEqual(set(again["rows"]) - set(start), {"192.168.7.1", "192.168.7.2"})

    def test_bad_changes_are_refused_whole(self):
        auth = self.site.token(*CREW)
        cases = [
            ([change("10.9.0.1"), change("8.8.8.8")], "8.8.8.8：请检查 IP、交换机名字、插孔号和位置"),
            ([change("10.9.0.1"), change("10.9.0.2", sw="  ")], "10.9.0.2：请检查 IP、交换机名字、插孔号和位置"),
            ([change("10.9.0.1", note="x" * 129)], "10.9.0.1：请检查 IP、交换机名字、插孔号和位置"),
            ([{**change("10.9.0.1"), "dirty": True}], "这次的请求没有读出来，请再试一次"),
        ]
        for changes, message in cases:
            with self.subTest(message=message):
                self.assertEqual(self.site.sync(auth, changes)[::2], (400, {"error": message}))
        self.assertNotIn("10.9.0.1", self.site.sync(auth)[2]["rows"])
        # Anything after the JSON value is refused too.
        status, _, answer = self.site.call("POST", LEDGER, b'{"changes":[]} {}', {"Authorization": auth, **JSON})
        self.assertEqual((status, answer), (400, {"error": "这次的请求没有读出来，请再试一次"}))

    def test_a_book_larger_than_the_local_store_takes_is_refused(self):
        auth = self.site.token(*OTHER)
        sw, note = "交" * 64, "门" * 128

        def batch(start, count):
            return [change(f"10.20.{i // 250}.{i % 250 + 1}", sw=sw, note=note) for i in range(start, start + count)]

        self.assertEqual(self.site.sync(auth, batch(0, 1500))[0], 200)
        self.assertEqual(self.site.sync(auth, batch(1500, 1500))[0], 200)
        status, _, answer = self.site.sync(auth, batch(3000, 700))
        self.assertEqual((status, answer["error"]), (400, "网上的记录会超过 2 MB，这次的修改没有存。请把位置写短一些"))
        self.assertEqual(len(self.site.sync(auth)[2]["rows"]), 3000)

    def test_a_token_ends_at_logout_expiry_and_password_change(self):
        a, b, c = (self.site.token(*TOKENS) for _ in range(3))
        self.assertEqual(self.site.logout(a)[0], 200)
        self.assertEqual(self.site.sync(a)[::2], (401, {"error": "登录已过期，请重新登录"}))
        self.assertEqual(self.site.sync(b)[0], 200)

        # Expiry: the token's time runs out in the database while the site runs.
        expire_first = ("UPDATE tokens SET expires = 0 WHERE account = (SELECT id FROM accounts WHERE name = {0})"
                        " AND expires = (SELECT MIN(expires) FROM tokens WHERE account ="
                        " (SELECT id FROM accounts WHERE name = {0}))")
        self.site.sql(expire_first.format(":name"), expire_first.format(":'name'"), name=TOKENS[0])
        statuses = sorted(self.site.sync(t)[0] for t in (b, c))
        self.assertEqual(statuses, [200, 401])

        # The account command works while the site runs, and ends every login.
        done = account(self.site.db, TOKENS[0], "一个全新的好密码啊")
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual([self.site.sync(t)[0] for t in (b, c)], [401, 401])
        self.assertEqual(self.site.login(*TOKENS)[0], 401)
        self.site.token(TOKENS[0], "一个全新的好密码啊")

    def test_guessing_is_answered_429(self):
        proxy = {"X-Forwarded-For": "198.51.100.9"}  # not behind a proxy: ignored, the peer counts
        with Site(accounts=[CREW], port=8081) as site:
            codes = [site.login(CREW[0], f"guess {i}", proxy)[0] for i in range(5)]
            self.assertEqual(codes, [401] * 5)
            status, head, answer = site.login(*CREW)
            self.assertEqual(status, 429)
            self.assertEqual(answer, {"error": "密码错的次数太多，请 1 分钟后再试"})
            wait = int(head["retry-after"])
            self.assertIn(wait, range(1, 61))
            # One line each for the operator, without the passwords tried.
            deadline = time.monotonic() + 5
            while "登录被挡" not in site.stderr().decode() and time.monotonic() < deadline:
                time.sleep(0.05)
            log = site.stderr().decode()
            self.assertEqual(log.count(f"登录失败：账号 {CREW[0]}，地址 127.0.0.1"), 5)
            # The operator reads the same wait as the client (a slow machine takes a second off).
            self.assertIn(f"登录被挡 {wait} 秒：账号 {CREW[0]}，地址 127.0.0.1", log)
            self.assertNotIn("guess", log)
            self.assertNotIn(CREW[1], log)

    def test_behind_a_proxy_the_forwarded_address_counts(self):
        with Site("-behind-proxy", accounts=[CREW], port=8082) as site:
            for i in range(5):
                site.login(CREW[0], f"guess {i}", {"X-Forwarded-For": "203.0.113.5"})
            self.assertEqual(site.login(*CREW, {"X-Forwarded-For": "203.0.113.5"})[0], 429)
            self.assertEqual(site.login(*CREW, {"X-Forwarded-For": "203.0.113.6"})[0], 200)

    def test_a_known_address_is_not_locked_out_by_others_guessing(self):
        def at(address):
            return {"X-Forwarded-For": address}

        with Site("-behind-proxy", accounts=[CREW], port=8083) as site:
            self.assertEqual(site.login(*CREW, at("198.51.100.1"))[0], 200)
            codes = [site.login(CREW[0], f"guess {i}", at(f"203.0.113.{i}"))[0] for i in range(10)]
            self.assertEqual(codes, [401] * 10)
            self.assertEqual(site.login(CREW[0], "guess 10", at("203.0.113.0"))[0], 429)  # it guessed before
            # Fresh addresses get through one per spacing, however many come at once.
            with concurrent.futures.ThreadPoolExecutor(3) as pool:
                fresh = sorted(pool.map(lambda n: site.login(CREW[0], "guess", at(f"203.0.113.{n}"))[0], [20, 21, 22]))
            self.assertEqual(fresh, [401, 429, 429])
            self.assertEqual(site.login(*CREW, at("198.51.100.1"))[0], 200)

    def test_a_password_change_ends_logins_in_flight(self):
        """Logins with the old password racing the account command: none of
        their tokens works once the command has returned."""
        with Site("-behind-proxy", port=8084) as site:
            for round_ in range(3):
                name, old, new = f"抢跑{round_}", "旧的那个长长的密码", "新的那个长长的密码"
                self.assertEqual(account(site.db, name, old).returncode, 0)
                tokens, lock = [], threading.Lock()

                def log_in(n):
                    status, _, answer = site.login(name, old, {"X-Forwarded-For": f"198.51.100.{10 * round_ + n}"})
                    if status == 200:
                        with lock:
                            tokens.append("Bearer " + answer["token"])

                threads = [threading.Thread(target=log_in, args=(n,)) for n in range(6)]
                for t in threads:
                    t.start()
                done = account(site.db, name, new)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                for t in threads:
                    t.join()
                with self.subTest(round=round_):
                    self.assertEqual([site.sync(t)[0] for t in tokens], [401] * len(tokens))
                    self.assertEqual(site.login(name, old, {"X-Forwarded-For": "192.0.2.1"})[0], 401)
                    self.assertEqual(site.login(name, new, {"X-Forwarded-For": "192.0.2.1"})[0], 200)

    def test_cors_for_the_local_page_only(self):
        status, head, _ = self.site.call("OPTIONS", LEDGER, headers={
            "Origin": "http://127.0.0.1:17671", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization,content-type"})
        self.assertEqual(status, 204)
        self.assertEqual(head["access-control-allow-origin"], "http://127.0.0.1:17671")
        self.assertEqual(head["access-control-allow-methods"], "GET, POST")
        self.assertEqual(head["access-control-allow-headers"], "Authorization, Content-Type")
        self.assertIn("access-control-max-age", head)

        auth = self.site.token(*CREW)
        for origin, post_status, cors in [("http://127.0.0.1:17671", 200, True),
                                          ("http://127.0.0.1:8080", 200, False),
                                          ("https://evil.example", 403, False), ("null", 403, False)]:
            with self.subTest(origin=origin):
                status, head, _ = self.site.sync(auth, [], {"Origin": origin})
                self.assertEqual(status, post_status)
                self.assertEqual("access-control-allow-origin" in head, cors)
                status, head, _ = self.site.sync(auth, None, {"Origin": origin})
                self.assertEqual(status, 200)
                self.assertEqual(head.get("access-control-allow-origin"), origin if cors else None)
        self.assertEqual(self.site.call("OPTIONS", LEDGER, headers={"Origin": "https://evil.example"})[0], 403)

    def test_accounts_are_kept_apart(self):
        a, b = self.site.token(*CREW), self.site.token(*OTHER)
        self.assertEqual(self.site.sync(a, [change("172.16.5.5", sw="甲")])[0], 200)
        self.assertEqual(self.site.sync(b, [change("172.16.5.5", sw="乙")])[0], 200)
        self.assertEqual(self.site.sync(a)[2]["rows"]["172.16.5.5"]["sw"], "甲")
        self.assertEqual(self.site.sync(b)[2]["rows"]["172.16.5.5"]["sw"], "乙")


if __name__ == "__main__":
    unittest.main()
