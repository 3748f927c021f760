"""Lookups after the session's first, through the real service: a camera
that comes online later and a camera that moves are placed right by the
next lookup, on a Catalyst (cameras in VLAN 20, read per VLAN with
`crew-ro@20`) and on a Q-BRIDGE switch (VLAN 30), both simswitch.py
switches checked first with net-snmp's tools. The cost of such lookups is
measured by bench/switches.sh."""
import time

from netlab import Bench, Service, main, post_json, start
from simswitch import (LEARNED, Q_FDB_PORT, SELF, TP_FDB_PORT, Mib, SimSwitch, Verdicts, check_tools, mac_index, port,
                       require_snmpsim)
from switchlab import ports, require_snmpd

CAT, QSW = "192.168.77.2", "192.168.77.3"
COMMUNITY = "crew-ro"
CAMERA_VLAN_CAT, CAMERA_VLAN_Q = 20, 30
# VLAN 20's bridge ports on the Catalyst: its own numbering of its ports.
CAT_VLAN20_PORTS = {1: 10103, 2: 10106, 3: 10109, 4: 10124}


def catalyst_views(sw, site, placed):
    """placed: (mac, bridge port in VLAN 20) pairs."""
    names = {10100 + n: f"Gi1/0/{n}" for n in range(1, 25)}
    common = Mib().system("cat-9200", "Cisco IOS Software, C9200 Software").interfaces(names, sw.mac).vtp(
        {1: (1, 1, "default"), CAMERA_VLAN_CAT: (1, 1, "cameras"), 1002: (1, 2, "fddi-default"),
         1003: (1, 3, "token-ring-default"), 1004: (1, 4, "fddinet-default"), 1005: (1, 5, "trnet-default")})
    vlan1 = common.copy().bridge(sw.mac, {n: 10100 + n for n in range(1, 25)}).fdb(
        [(sw.mac, 0, SELF), (site, 24, LEARNED)])
    vlan20 = common.copy().bridge(sw.mac, CAT_VLAN20_PORTS).fdb([(m, p, LEARNED) for m, p in placed])
    return {COMMUNITY: vlan1, f"{COMMUNITY}@1": vlan1, f"{COMMUNITY}@{CAMERA_VLAN_CAT}": vlan20}


def q_switch(sw, site, placed):
    names = {n: f"ge-0/0/{n}" for n in range(1, 25)}
    mib = Mib().system("access-q", "managed switch").interfaces(names, sw.mac).bridge(
        sw.mac, {n: n for n in range(1, 25)})
    mib.qfdb([(1, site, 24, LEARNED)] + [(CAMERA_VLAN_Q, m, p, LEARNED) for m, p in placed],
             vlan_fdb={1: 1, CAMERA_VLAN_Q: CAMERA_VLAN_Q})
    return {COMMUNITY: mib}


def snmp(tool_name, community, address, oid):
    return [tool_name, "-v2c", "-c", community, "-On", "-t", "1", "-r", "0", address, oid]


def next_lookup(after, timeout):
    t0 = time.monotonic()
    while True:
        answer = ports()
        if answer["at"] != after and not answer["busy"]:
            return answer
        assert time.monotonic() - t0 < timeout, f"no lookup ended within {timeout} s: {answer}"
        time.sleep(0.1)


def test():
    require_snmpd()
    require_snmpsim()
    with Bench(4) as bench:
        addr, cams, site = bench.cameras()
        cat, qsw = SimSwitch(bench, "swcat", CAT), SimSwitch(bench, "swq", QSW)
        # The switches know every camera; cameras 3 and 4 are not online yet.
        cat.serve(catalyst_views(cat, site, [(cams[1], 1), (cams[3], 2)]))
        qsw.serve(q_switch(qsw, site, [(cams[2], 4), (cams[4], 7)]))
        bench.pull(3, 4)

        verdicts = Verdicts("later lookups")
        check_tools(verdicts, [
            ("Catalyst: GET of a camera's entry in VLAN 20's instance",
             snmp("snmpget", f"{COMMUNITY}@20", CAT, f"{TP_FDB_PORT}.{mac_index(cams[1])}"), ["INTEGER: 1"], []),
            ("Q-BRIDGE: GET of a camera's entry in FDB 30",
             snmp("snmpget", COMMUNITY, QSW, f"{Q_FDB_PORT}.30.{mac_index(cams[4])}"), ["INTEGER: 7"], []),
        ])

        chosen = [{"address": a, "community": COMMUNITY} for a in (CAT, QSW)]
        with Service():
            assert post_json("/api/switches", {"switches": chosen}) == (200, {"switches": chosen})
            start({"mode": "list", "ips": list(addr.values()), "method": "icmp", "port": 0})
            first = next_lookup(0, 60)
            verdicts.expect_port("first lookup: Catalyst camera", first["ports"].get(addr[1]),
                                 port(CAT, "cat-9200", "Gi1/0/3", vlan=CAMERA_VLAN_CAT))
            verdicts.expect_port("first lookup: Q-BRIDGE camera", first["ports"].get(addr[2]),
                                 port(QSW, "access-q", "ge-0/0/4", vlan=CAMERA_VLAN_Q))

            # Camera 1 moves to Gi1/0/9 (VLAN 20's bridge port 3); cameras 3 and 4
            # come online: the next discovery pass finds them and a lookup follows.
            cat.reload(catalyst_views(cat, site, [(cams[1], 3), (cams[3], 2)]))
            check_tools(verdicts, [("Catalyst: camera 1 moved", snmp(
                "snmpget", f"{COMMUNITY}@20", CAT, f"{TP_FDB_PORT}.{mac_index(cams[1])}"), ["INTEGER: 3"], [])])
            bench.plug(3, 4)
            later = next_lookup(first["at"], 60)
            expected = {
                "later lookup: the moved camera at its new port":
                    (addr[1], port(CAT, "cat-9200", "Gi1/0/9", vlan=CAMERA_VLAN_CAT)),
                "later lookup: the camera that stayed": (addr[2], port(QSW, "access-q", "ge-0/0/4", vlan=CAMERA_VLAN_Q)),
                "later lookup: a camera online since, Catalyst VLAN 20":
                    (addr[3], port(CAT, "cat-9200", "Gi1/0/6", vlan=CAMERA_VLAN_CAT)),
                "later lookup: a camera online since, Q-BRIDGE":
                    (addr[4], port(QSW, "access-q", "ge-0/0/7", vlan=CAMERA_VLAN_Q)),
            }
            for name, (address, want) in expected.items():
                verdicts.expect_port(name, later["ports"].get(address), want)
            verdicts.expect_equal("no problems", later["problems"], [])
        verdicts.done()


if __name__ == "__main__":
    main(test)
