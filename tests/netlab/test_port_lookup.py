"""The switch port lookup through the real service, on a bench of cameras
with simulated managed switches (switchlab.py):

- core-a (BRIDGE-MIB): cameras 1 and 2 on their own ports, 3 and 4 behind
  one shared port, the uplink with the computer and camera 5;
- edge-b (Q-BRIDGE-MIB only): camera 5 on its own port, the rest on its uplink;
- a switch with another community and an address where nothing answers.

One service start covers the lookup a session starts by itself, the one
the page asks for, the problems and a new session's addresses. The list's
own routes and refusals are tests/e2e/test_switches_api.py."""
import json
import time

from netlab import Bench, Service, mac_of, main, post_json, start, stop, wait_until
from switchlab import Switch, any_vlan_of, found, ports, require_snmpd

CORE, EDGE, WRONG, SILENT = "192.168.77.2", "192.168.77.3", "192.168.77.4", "192.168.77.5"
# A switch that answers pings but not SNMP (a wrong community) against an address nobody holds.
QUIET = "地址通，但 SNMP 不回：团体名不对，或交换机没开 SNMP。点“显示团体名”核对这一台填的团体名。"
DEAD = "地址不通：这台交换机连 ping 也不回。看看 IP 填对没有，交换机开着没有，电脑和它是否接在一个网里。"


def switch(address, community="crew-ro"):
    return {"address": address, "community": community}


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
            cams[4]: found(EDGE, "edge-b", "Gi1/0/3", False),  # its FDB ids 1 and 10 both taken as VLANs: either may be named
        }
        chosen = [switch(EDGE), switch(CORE), switch(WRONG), switch(SILENT)]

        with Service():
            assert post_json("/api/switches", {"switches": chosen}) == (200, {"switches": chosen})

            # A session's first discovery pass starts a lookup by itself. Camera 6
            # answers but sits on no switch; .50 never answers (no MAC address).
            start({"mode": "list", "ips": cams + ["192.168.77.50"], "method": "icmp", "port": 0})
            wait_until(lambda s: s["ready"], 10, "the first discovery pass")
            t0 = time.monotonic()
            while ports()["at"] == 0:
                assert time.monotonic() - t0 < 15, "no lookup after the discovery pass"
                time.sleep(0.1)
            first = ports()
            assert any_vlan_of(first["ports"], cams[4], (1, 10)) == expected, json.dumps(first, ensure_ascii=False)
            assert first["problems"] == [{"switch": WRONG, "message": QUIET},
                                         {"switch": SILENT, "message": DEAD}], first["problems"]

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
            assert second["at"] > first["at"] and second["problems"] == [], second
            assert any_vlan_of(second["ports"], cams[4], (1, 10)) == expected, second

            # A new session: only its addresses are named, before its own lookup and after.
            stop()
            start({"mode": "list", "ips": [cams[0], cams[2]], "method": "icmp", "port": 0})
            assert set(ports()["ports"]) <= {cams[0], cams[2]}
            t0 = time.monotonic()
            while ports()["at"] == second["at"] or ports()["busy"]:
                assert time.monotonic() - t0 < 15, "no lookup in the new session"
                time.sleep(0.1)
            assert ports()["ports"] == {cams[0]: expected[cams[0]], cams[2]: expected[cams[2]]}, ports()
            stop()


if __name__ == "__main__":
    main(test)
