"""The switch list and port lookup routes of the real binary, without any
switch: the list's round trip and every refusal (status, message, nothing
changed), the list kept across a restart, a damaged switches.json reported
at start-up, and a lookup of a switch that cannot be reached. The lookup
against simulated switches is tests/netlab/test_port_lookup.py."""
import json
import os
import time
import unittest

from service import Service, get_json, post_json, request, require_sandbox

UNREADABLE = "交换机的填法没读出来，请再试一次"
BAD_COMMUNITY = "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.77.2）"
DAMAGED = "原有的交换机设置没有打开。请保留 switches.json 文件，重新填一次交换机"
UNREACHABLE = "电脑没能向交换机发出查询（Network is unreachable）。看看网线和电脑的网络设置。"
CORE, EDGE = "192.168.77.2", "192.168.77.3"


def switch(address, community="crew-ro"):
    return {"address": address, "community": community}


def bad_address(text):
    return f"这个 IP 填错了，或者不属于内网（{text}）"


def listed():
    status, value = get_json("/api/switches")
    assert status == 200, (status, value)
    return value["switches"] or []


class SwitchRoutes(unittest.TestCase):
    def test_list_refusals_restart_and_damage(self):
        svc = Service().started()
        self.addCleanup(svc.stop)
        self.assertEqual(listed(), [])
        sixteen = [switch(f"10.9.0.{n}", f"c{n}") for n in range(1, 17)]
        kept = [switch(EDGE), switch(CORE, "a" * 64)]
        for body in (sixteen, [], kept):
            self.assertEqual(post_json("/api/switches", {"switches": body}), (200, {"switches": body}))
            self.assertEqual(listed(), body)
        self.assertEqual(post_json("/api/switches", {"switches": None}), (200, {"switches": []}))
        self.assertEqual(post_json("/api/switches", {"switches": kept})[0], 200)

        cases = [
            ({"switches": [switch("8.8.8.8")]}, bad_address("8.8.8.8")),
            ({"switches": [switch("192.168.077.2")]}, bad_address("192.168.077.2")),
            ({"switches": [switch("192.168.77.2:161")]}, bad_address("192.168.77.2:161")),
            ({"switches": [switch("core-a.local")]}, bad_address("core-a.local")),
            ({"switches": [switch(CORE, "")]}, BAD_COMMUNITY),
            ({"switches": [switch(CORE, "x" * 65)]}, BAD_COMMUNITY),
            ({"switches": [switch(CORE, "只读")]}, BAD_COMMUNITY),
            ({"switches": [switch(CORE), switch(EDGE), switch(CORE, "other")]}, "这台交换机填了两次（192.168.77.2）"),
            ({"switches": sixteen + [switch("10.9.0.17")]}, "最多填 16 台交换机"),
            (b"{", UNREADABLE),
            (b"", UNREADABLE),
            ({}, UNREADABLE),
            ([], UNREADABLE),
            ({"switches": {}}, UNREADABLE),
            ({"switches": [CORE]}, UNREADABLE),
            ({"switches": [dict(switch(CORE), port=161)]}, UNREADABLE),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                self.assertEqual(post_json("/api/switches", body), (400, {"error": message}))
                self.assertEqual(listed(), kept)
        for route in ("switches", "ports"):
            with self.subTest(route=route, header="missing"):
                status, _, _ = request("POST", f"/api/{route}", body=json.dumps({"switches": []}).encode(),
                                       headers={"Content-Type": "application/json"})
                self.assertEqual(status, 403)
                self.assertEqual(listed(), kept)
        for body in (b"", b"[]", b"{"):
            with self.subTest(ports=body):
                self.assertEqual(post_json("/api/ports", body)[0], 400)

        # A lookup with no session names no camera; each switch with no way
        # to it is a problem in words.
        self.assertEqual(get_json("/api/ports"), (200, {"at": 0, "busy": False, "ports": {}, "problems": []}))
        # (Here nothing routes there: the lookup may be over before the answer.)
        self.assertEqual(post_json("/api/ports", {})[0], 200)
        deadline = time.monotonic() + 15
        while get_json("/api/ports")[1]["busy"] or get_json("/api/ports")[1]["at"] == 0:
            self.assertLess(time.monotonic(), deadline, "the lookup did not end")
            time.sleep(0.05)
        answer = get_json("/api/ports")[1]
        self.assertGreater(answer["at"], 0)
        self.assertEqual(answer["ports"], {})
        self.assertEqual(answer["problems"], [{"switch": EDGE, "message": UNREACHABLE},
                                              {"switch": CORE, "message": UNREACHABLE}])
        svc.stop()

        file = os.path.join(svc.data_dir, "switches.json")
        with open(file) as f:
            self.assertEqual(json.load(f), {"switches": kept})
        again = Service(data_dir=svc.data_dir).started()
        self.addCleanup(again.stop)
        self.assertEqual(listed(), kept)
        self.assertEqual(get_json("/api/ports")[1]["at"], 0)
        again.stop()

        with open(file, "w") as f:
            f.write('{"switches":[{"address":"8.8.8.8","community":"x"}]}')
        damaged = Service(data_dir=svc.data_dir).started()
        self.addCleanup(damaged.stop)
        # After the page's address, the data folder and the ledger, a line of its own.
        self.assertIn(DAMAGED, damaged.wait_lines(4)[3])
        self.assertEqual(listed(), [])
        self.assertEqual(post_json("/api/switches", {"switches": kept}), (200, {"switches": kept}))

    def test_v3_entries_keep_their_passwords_to_themselves(self):
        svc = Service().started()
        self.addCleanup(svc.stop)
        auth_pass, priv_pass = "auth-secret-1", "priv-secret-1"
        v3 = {"address": CORE, "version": 3, "user": "crew-ro", "auth": "sha256", "priv": "aes"}
        sent = [dict(v3, authPassword=auth_pass, privPassword=priv_pass), switch(EDGE)]
        shown = [v3, switch(EDGE)]
        self.assertEqual(post_json("/api/switches", {"switches": sent}), (200, {"switches": shown}))
        self.assertEqual(listed(), shown)
        # Sent back as shown (the page does): the passwords stay.
        self.assertEqual(post_json("/api/switches", {"switches": shown}), (200, {"switches": shown}))

        def refused(text):
            return f"{text}（{CORE}）"
        cases = [
            ([dict(v3, user="crew-rw"), switch(EDGE)], refused(
                "SNMPv3 认证密码要填 8 到 64 个英文字母、数字或符号。只有地址、用户名和协议都没改时，才能不填、沿用保存的密码")),
            ([dict(v3, auth="sha", authPassword=auth_pass)], refused(
                "SNMPv3 加密密码要填 8 到 64 个英文字母、数字或符号。只有地址、用户名和协议都没改时，才能不填、沿用保存的密码")),
            ([dict(v3, community="crew-ro")], refused(
                "v2c 的交换机只填团体名（community），v3 的只填用户名、协议和密码，两种不能混着填")),
            ([dict(switch(CORE), user="crew-ro")], refused(
                "v2c 的交换机只填团体名（community），v3 的只填用户名、协议和密码，两种不能混着填")),
            ([dict(v3, priv="aes256")], refused("SNMPv3 加密协议只能选 none（不加密）、aes 或 des")),
            ([dict(v3, auth="sha1")], refused("SNMPv3 认证协议只能选 md5、sha、sha224、sha256、sha384 或 sha512")),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                self.assertEqual(post_json("/api/switches", {"switches": body}), (400, {"error": message}))
                self.assertEqual(listed(), shown)
        svc.stop()

        # Kept for the owner alone, and never on the program's own output.
        file = os.path.join(svc.data_dir, "switches.json")
        self.assertEqual(os.stat(file).st_mode & 0o777, 0o600)
        with open(file) as f:
            self.assertEqual(json.load(f)["switches"][0], sent[0])
        printed = "\n".join(svc.lines) + svc.stderr().decode("utf-8", "replace")
        self.assertNotIn(auth_pass, printed)
        self.assertNotIn(priv_pass, printed)
        again = Service(data_dir=svc.data_dir).started()
        self.addCleanup(again.stop)
        self.assertEqual(listed(), shown)


if __name__ == "__main__":
    require_sandbox()
    unittest.main()
