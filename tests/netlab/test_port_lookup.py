"""The switch port lookup through the real service, on a bench of cameras
with simulated managed switches (switchlab.py):

- core-a (BRIDGE-MIB): cameras 1 and 2 on their own ports, 3 and 4 behind
  one shared port, the uplink with the computer and camera 5;
- edge-b (Q-BRIDGE-MIB only): camera 5 on its own port, the rest on its uplink;
- a switch with another community and an address where nothing answers.

One service start covers the switch list's refusals, the lookup a session
starts by itself, the one the page asks for and the problems; a second
start over the same data folder shows what was kept."""
import json
import time

from netlab import Bench, Service, get_json, mac_of, main, post_json, request, start, stop, wait_until
from switchlab import Switch, found, require_snmpd

CORE, EDGE, WRONG, SILENT = "192.168.77.2", "192.168.77.3", "192.168.77.4", "192.168.77.5"
NO_ANSWER = "交换机没回答。看看地址和团体名（community）对不对，交换机是否开了 SNMP。"
UNREADABLE = "交换机的填法没读出来，请再试一次"


def switch(address, community="crew-ro"):
    return {"address": address, "community": community}


def listed():
    status, value = get_json("/api/switches")
    assert status == 200, (status, value)
    return value["switches"] or []


def refusals(kept):
    """Every refused list answers 400 with its message (403 without the
    page's header) and leaves the kept list as it was."""
    sixteen = [switch(f"10.9.0.{n}") for n in range(1, 17)]
    cases = [
        ({"switches": [switch("8.8.8.8")]}, 400, "这个 IP 填错了，或者不属于内网（8.8.8.8）"),
        ({"switches": [switch("192.168.077.2")]}, 400, "这个 IP 填错了，或者不属于内网（192.168.077.2）"),
        ({"switches": [switch("192.168.77.2:161")]}, 400, "这个 IP 填错了，或者不属于内网（192.168.77.2:161）"),
        ({"switches": [switch("core-a.local")]}, 400, "这个 IP 填错了，或者不属于内网（core-a.local）"),
        ({"switches": [switch(CORE, "")]}, 400,
         "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.77.2）"),
        ({"switches": [switch(CORE, "x" * 65)]}, 400,
         "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.77.2）"),
        ({"switches": [switch(CORE, "只读")]}, 400,
         "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.77.2）"),
        ({"switches": [switch(CORE), switch(EDGE), switch(CORE, "other")]}, 400, "这台交换机填了两次（192.168.77.2）"),
        ({"switches": sixteen + [switch("10.9.0.17")]}, 400, "最多填 16 台交换机"),
        (b"{", 400, UNREADABLE),
        (b"", 400, UNREADABLE),
        ({}, 400, UNREADABLE),
        ([], 400, UNREADABLE),
        ({"switches": {}}, 400, UNREADABLE),
        ({"switches": [CORE]}, 400, UNREADABLE),
        ({"switches": [dict(switch(CORE), port=161)]}, 400, UNREADABLE),
    ]
    for body, status, message in cases:
        answer = post_json("/api/switches", body)
        assert answer == (status, {"error": message}), (body, answer)
        assert listed() == kept, body
    status, _, text = request("POST", "/api/switches", body=json.dumps({"switches": []}).encode(),
                              headers={"Content-Type": "application/json"})
    assert status == 403 and listed() == kept, (status, text)
    status, _, text = request("POST", "/api/ports", body=b"{}", headers={"Content-Type": "application/json"})
    assert status == 403, (status, text)


def ports():
    status, value = get_json("/api/ports")
    assert status == 200, (status, value)
    return value


def test():
    require_snmpd()
    with Bench(6) as bench:
        cams = [bench.address(n) for n in range(1, 7)]
        mac = {n: mac_of("eth0", f"cam{n}") for n in range(1, 7)}
        site = mac_of("vlbr0")
        Switch(bench, "swa", CORE, "crew-ro", "core-a",
               {1: [mac[1]], 2: [mac[2]], 5: [mac[3], mac[4]], 24: [site, mac[5]]})
        Switch(bench, "swb", EDGE, "crew-ro", "edge-b",
               {3: [mac[5]], 1: [site, mac[1], mac[2], mac[3], mac[4]]}, bridge=False, vlans=(1, 10))
        Switch(bench, "swc", WRONG, "another", "wrong-c", {1: [mac[1]]})

        expected = {
            cams[0]: found(CORE, "core-a", "Gi1/0/1", False),
            cams[1]: found(CORE, "core-a", "Gi1/0/2", False),
            cams[2]: found(CORE, "core-a", "Gi1/0/5", True),
            cams[3]: found(CORE, "core-a", "Gi1/0/5", True),
            cams[4]: found(EDGE, "edge-b", "Gi1/0/3", False),
        }
        chosen = [switch(EDGE), switch(CORE), switch(WRONG), switch(SILENT)]

        with Service() as service:
            assert listed() == [] and ports() == {"at": 0, "busy": False, "ports": {}, "problems": []}
            sixteen = [switch(f"10.9.0.{n}", f"c{n}") for n in range(1, 17)]
            for body in (sixteen, [], chosen):
                assert post_json("/api/switches", {"switches": body}) == (200, {"switches": body}), body
                assert listed() == body
            refusals(chosen)

            # A session's first discovery pass starts a lookup by itself. Camera 6
            # answers but sits on no switch; .50 never answers (no MAC address).
            start({"mode": "list", "ips": cams + ["192.168.77.50"], "method": "icmp", "port": 0})
            wait_until(lambda s: s["ready"], 10, "the first discovery pass")
            t0 = time.monotonic()
            while ports()["at"] == 0:
                assert time.monotonic() - t0 < 15, "no lookup after the discovery pass"
                time.sleep(0.1)
            first = ports()
            assert first["ports"] == expected, json.dumps(first, ensure_ascii=False)
            assert first["problems"] == [{"switch": WRONG, "message": NO_ANSWER},
                                         {"switch": SILENT, "message": NO_ANSWER}], first["problems"]

            # The page's lookup: busy at once, a second request joins it, and the
            # result replaces the whole map and the problems.
            assert post_json("/api/switches", {"switches": chosen[:2]})[0] == 200
            status, asked = post_json("/api/ports", {})
            assert status == 200 and asked["busy"] is True and asked["at"] == first["at"], asked
            assert post_json("/api/ports", {})[1]["busy"] is True
            t0 = time.monotonic()
            while ports()["busy"]:
                assert time.monotonic() - t0 < 10, "the lookup did not end"
                time.sleep(0.05)
            second = ports()
            assert second["at"] > first["at"] and second["ports"] == expected and second["problems"] == [], second
            for body in (b"", b"[]", b"{"):
                assert post_json("/api/ports", body)[0] == 400, body

            # A new session's addresses: the earlier ones are no longer named.
            stop()
            start({"mode": "list", "ips": [cams[0]], "method": "icmp", "port": 0})
            wait_until(lambda s: s["ready"], 10, "the second session's pass")
            assert set(ports()["ports"]) <= {cams[0]}
            stop()
            data = service.data_dir

        with Service(data_dir=data):
            assert listed() == chosen[:2]
            with open(f"{data}/switches.json") as f:
                assert json.load(f) == {"switches": chosen[:2]}
            assert ports()["at"] == 0

        # A damaged file is reported on the console, and the service still serves.
        with open(f"{data}/switches.json", "w") as f:
            f.write("{")
        with Service(data_dir=data) as service:
            assert listed() == []
            assert any("switches.json" in line for line in service.wait_lines(3)), service.lines


if __name__ == "__main__":
    main(test)
