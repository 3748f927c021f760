"""The port lookup through the real service on switches that answer as the
vendors' own do (simswitch.py), each checked first with net-snmp's tools:

- a Catalyst (IOS): cameras in VLAN 20, read only with `crew-ro@20`, whose
  bridge ports are numbered per VLAN; VLAN 1 almost empty; VLANs
  1002-1005 listed in vtpVlanState with no instance; VLAN 30 listed but
  its instance silent; VLAN 40 suspended; no Q-BRIDGE;
- a Dell/Force10-like switch: BRIDGE-MIB holds only the default VLAN, the
  cameras' VLAN 10 is in Q-BRIDGE;
- an HPE Comware-like switch (Q-BRIDGE only, VLAN 100): a camera on a
  port-security entry mgmt(5), one on a static entry other(1), one whose
  only entry is invalid(2), and a wireless bridge answering ARP for two
  cameras behind it (two addresses, one MAC);
- a TP-Link-like agent whose forwarding table goes backwards once;
- a MikroTik-like agent whose names walk fails (no answer) after a good
  table;
- an agent that starts its forwarding table again at its end (a loop);
- a switch without dot1dBasePortIfIndex, whose bridge ports are its
  ifIndexes;
- an embedded agent that answers tooBig rather than trim a GetBulk whose
  answer would pass 484 bytes (the least every agent must take in).

The page in Chromium shows the Catalyst's VLAN and the two addresses on
one MAC, in their rows and in the lookup section."""
import time

from netlab import Bench, Service, ip_batch, mac_of, main, post_json, start, state, sysctl, wait_until
from simswitch import (BASE_PORT_IFINDEX, IF_DESCR, IF_NAME, INVALID, LEARNED, MGMT, OTHER, Q_FDB_PORT,
                       Q_FDB_STATUS, SELF, TP_FDB_PORT, VTP_VLAN_STATE, Mib, OrderedAgent, SimSwitch, Verdicts,
                       check_problems, check_tools, mac_index, port, require_snmpsim)
from switchlab import check_page, ports, require_snmpd, snmp

CAT, DELL, HPE, TPL, MIK = "192.168.77.2", "192.168.77.3", "192.168.77.4", "192.168.77.5", "192.168.77.6"
LOOP, NOBASE, SMALL = "192.168.77.7", "192.168.77.8", "192.168.77.9"
SMALL_MESSAGE = 484
WLAN, BEHIND_WLAN = "192.168.77.30", ["192.168.77.31", "192.168.77.32"]
COMMUNITY = "crew-ro"
STRANGERS = [[0x00, 0x1d, 0x0f, 0, 0, n] for n in (0x10, 0x20, 0x30)] + [[0xf4, 0xf2, 0x6d, 0, 0, n] for n in (1, 2)]
# vtpVlanType: ethernet, fddi, tokenRing, fddiNet, trNet; vtpVlanState: operational, suspended
ETHERNET, OPERATIONAL, SUSPENDED = 1, 1, 2
CISCO_VLANS = {1: (OPERATIONAL, ETHERNET, "default"), 20: (OPERATIONAL, ETHERNET, "cameras"),
               30: (OPERATIONAL, ETHERNET, "printers"), 40: (SUSPENDED, ETHERNET, "old"),
               1002: (OPERATIONAL, 2, "fddi-default"), 1003: (OPERATIONAL, 3, "token-ring-default"),
               1004: (OPERATIONAL, 4, "fddinet-default"), 1005: (OPERATIONAL, 5, "trnet-default")}


def catalyst(lab, site, cams):
    """Catalyst 2960-like: 24 ports, ifIndex 10101..10124. VLAN 1's bridge
    ports are 1..24; VLAN 20's instance numbers only its own ports: 1 is
    Gi1/0/3, 2 is Gi1/0/5, 3 the trunk Gi1/0/24."""
    sw = SimSwitch(lab, "swcat", CAT)
    names = {10100 + n: f"Gi1/0/{n}" for n in range(1, 25)}
    common = Mib().system("cat-2960", "Cisco IOS Software, C2960X Software").interfaces(names, sw.mac).vtp(
        CISCO_VLANS)
    vlan1 = common.copy().bridge(sw.mac, {n: 10100 + n for n in range(1, 25)}).fdb(
        [(sw.mac, 0, SELF), (site, 24, LEARNED)])
    vlan20 = common.copy().bridge(sw.mac, {1: 10103, 2: 10105, 3: 10124}).fdb(
        [(cams[1], 1, LEARNED), (cams[2], 2, LEARNED), (STRANGERS[3], 3, LEARNED)])
    # The plain community is VLAN 1's instance; `@1` names it too.
    return sw.serve({COMMUNITY: vlan1, f"{COMMUNITY}@1": vlan1, f"{COMMUNITY}@20": vlan20})


def dell(lab, site, cams):
    sw = SimSwitch(lab, "swdell", DELL)
    names = {n: f"Te1/0/{n}" for n in range(1, 49)}
    mib = Mib().system("dell-s4048", "Dell Networking OS").interfaces(names, sw.mac).bridge(
        sw.mac, {n: n for n in range(1, 49)})
    mib.fdb([(site, 48, LEARNED)])  # the default VLAN only
    mib.qfdb([(1, site, 48, LEARNED), (10, cams[3], 5, LEARNED), (10, STRANGERS[4], 48, LEARNED)],
             vlan_fdb={1: 1, 10: 10})
    return sw.serve({COMMUNITY: mib})


def hpe(lab, site, cams, wlan_mac):
    sw = SimSwitch(lab, "swhpe", HPE)
    names = {n: f"GigabitEthernet1/0/{n}" for n in range(1, 29)}
    mib = Mib().system("hpe-1920", "HPE Comware Platform Software").interfaces(names, sw.mac).bridge(
        sw.mac, {n: n for n in range(1, 29)})
    mib.qfdb([(100, cams[4], 6, MGMT), (100, cams[5], 7, OTHER), (100, cams[6], 9, INVALID),
              (100, wlan_mac, 8, LEARNED), (1, site, 28, LEARNED)], vlan_fdb={1: 1, 100: 100})
    return sw.serve({COMMUNITY: mib})


def tplink(lab, site, cams):
    """Its agent walks its own order: after 00:1d:0f:00:00:30 comes
    00:1d:0f:00:00:10, then the rest in order."""
    sw = OrderedAgent(lab, "swtpl", TPL)
    names = {n: f"gigabitEthernet 1/0/{n}" for n in range(1, 11)}
    mib = Mib().system("tl-sg3428", "JetStream 24-Port Gigabit L2+ Managed Switch").interfaces(names, sw.mac)
    mib.bridge(sw.mac, {n: n for n in range(1, 11)}).fdb(
        [(STRANGERS[0], 2, LEARNED), (STRANGERS[1], 2, LEARNED), (STRANGERS[2], 3, LEARNED),
         (cams[7], 4, LEARNED), (site, 10, LEARNED)])
    return sw.serve(COMMUNITY, mib, out_of_place=f"{TP_FDB_PORT}.{mac_index(STRANGERS[0])}",
                    after=f"{TP_FDB_PORT}.{mac_index(STRANGERS[2])}")


def mikrotik(lab, site, cams):
    """A good forwarding table; no answer ever comes to a request for its
    ifName or ifDescr column."""
    sw = SimSwitch(lab, "swmik", MIK)
    names = {n: f"ether{n}" for n in range(1, 25)}
    mib = Mib().system("crs-326", "RouterOS CRS326-24G-2S+").interfaces(names, sw.mac)
    mib.bridge(sw.mac, {n: n for n in range(1, 25)}).fdb([(cams[8], 5, LEARNED), (site, 24, LEARNED)])
    return sw.serve({COMMUNITY: mib}, unanswered=[IF_NAME, IF_DESCR])


def looping(lab, site, cams):
    """GETNEXT from its last forwarding entry answers its first again."""
    sw = OrderedAgent(lab, "swloop", LOOP)
    names = {n: f"Port {n}" for n in range(1, 9)}
    mib = Mib().system("access-7", "managed switch").interfaces(names, sw.mac).bridge(
        sw.mac, {n: n for n in range(1, 9)}).fdb([(STRANGERS[1], 1, LEARNED), (cams[9], 3, LEARNED),
                                                 (site, 8, LEARNED)])
    rows = sorted((f"{TP_FDB_PORT}.{mac_index(m)}" for m in (STRANGERS[1], cams[9], site)),
                  key=lambda oid: tuple(map(int, oid.split("."))))
    return sw.serve(COMMUNITY, mib, jumps={rows[-1]: rows[0]})


def without_base_ports(lab, site, cams):
    """No dot1dBasePortIfIndex at all: bridge port n is ifIndex n."""
    sw = SimSwitch(lab, "swnobase", NOBASE)
    names = {n: f"1/0/{n}" for n in range(1, 11)}
    mib = Mib().system("access-8", "managed switch").interfaces(names, sw.mac).bridge(sw.mac, {})
    mib.fdb([(cams[10], 7, LEARNED), (site, 10, LEARNED)])
    return sw.serve({COMMUNITY: mib})


def small_buffer(lab, site, cams):
    sw = OrderedAgent(lab, "swsmall", SMALL)
    names = {n: f"port{n}" for n in range(1, 25)}
    mib = Mib().system("access-9", "managed switch").interfaces(names, sw.mac).bridge(
        sw.mac, {n: n for n in range(1, 25)})
    mib.fdb([(cams[11], 11, LEARNED), (site, 24, LEARNED)] + [(m, 23, LEARNED) for m in STRANGERS])
    return sw.serve(COMMUNITY, mib, max_message=SMALL_MESSAGE)


def wireless_bridge(lab):
    """A wireless bridge that answers ARP for the two cameras behind it
    (proxy ARP): the site sees both addresses at the bridge's one MAC."""
    lab.add_netns("wlan")
    lab.add_netns("wcam")
    ip_batch(["link add vlswwlan type veth peer name eth0 netns wlan", "link set vlswwlan master vlbr0",
              "link set vlswwlan up"])
    lab._links.append("vlswwlan")
    ip_batch([f"addr add {WLAN}/24 dev eth0", "link set eth0 up", "link add wl0 type veth peer name eth0 netns wcam",
              "addr add 10.99.0.1/24 dev wl0", "link set wl0 up"] + [f"route add {a}/32 dev wl0" for a in BEHIND_WLAN],
             netns="wlan")
    sysctl("wlan", "net.ipv4.ip_forward", "1")
    sysctl("wlan", "net.ipv4.conf.eth0.proxy_arp", "1")
    sysctl("wlan", "net.ipv4.neigh.eth0.proxy_delay", "0")
    ip_batch([f"addr add {a}/32 dev eth0" for a in BEHIND_WLAN]
             + ["link set eth0 up", "route add 10.99.0.0/24 dev eth0", "route add default via 10.99.0.1"], netns="wcam")
    return mac_of("eth0", "wlan")


def test():
    require_snmpd()
    require_snmpsim()
    with Bench(11) as bench:
        addr, cams, site = bench.cameras()
        wlan_mac = wireless_bridge(bench)
        catalyst(bench, site, cams)
        dell(bench, site, cams)
        hpe(bench, site, cams, wlan_mac)
        tplink(bench, site, cams)
        mikrotik(bench, site, cams)
        looping(bench, site, cams)
        without_base_ports(bench, site, cams)
        small_buffer(bench, site, cams)

        verdicts = Verdicts("real switches")
        c1, c3, c4 = mac_index(cams[1]), mac_index(cams[3]), mac_index(cams[4])
        check_tools(verdicts, [
            ("Catalyst: VLAN 20's table only through crew-ro@20",
             snmp("snmpbulkwalk", f"{COMMUNITY}@20", CAT, TP_FDB_PORT), [f"{TP_FDB_PORT}.{c1} = INTEGER: 1"], []),
            ("Catalyst: the plain community reads VLAN 1, without the cameras",
             snmp("snmpwalk", COMMUNITY, CAT, TP_FDB_PORT), [f"{TP_FDB_PORT}.{mac_index(site)} = INTEGER: 24"],
             [c1]),
            ("Catalyst: bridge port 1 is Gi1/0/3 in VLAN 20, Gi1/0/1 in VLAN 1",
             snmp("snmpget", f"{COMMUNITY}@20", CAT, f"{BASE_PORT_IFINDEX}.1"), ["INTEGER: 10103"], []),
            ("Catalyst: VLANs 1002-1005 listed in vtpVlanState",
             snmp("snmpwalk", COMMUNITY, CAT, VTP_VLAN_STATE),
             [f"{VTP_VLAN_STATE}.1.{v} = INTEGER: 1" for v in (1, 20, 30, 1002, 1005)], []),
            ("Catalyst: no instance for VLAN 1002", snmp("snmpget", f"{COMMUNITY}@1002", CAT, "1.3.6.1.2.1.1.5.0"),
             ["Timeout"], []),
            ("Catalyst: no Q-BRIDGE table", snmp("snmpgetnext", COMMUNITY, CAT, Q_FDB_PORT), [], [Q_FDB_PORT]),
            ("Dell: BRIDGE-MIB without the camera", snmp("snmpbulkwalk", COMMUNITY, DELL, TP_FDB_PORT),
             [mac_index(site)], [c3]),
            ("Dell: the camera in Q-BRIDGE, FDB 10",
             snmp("snmpget", COMMUNITY, DELL, f"{Q_FDB_PORT}.10.{c3}"), ["INTEGER: 5"], []),
            ("HPE: port-security entry mgmt(5)", snmp("snmpget", COMMUNITY, HPE, f"{Q_FDB_STATUS}.100.{c4}"),
             ["INTEGER: 5"], []),
            ("TP-Link: the table goes backwards", snmp("snmpwalk", COMMUNITY, TPL, TP_FDB_PORT),
             ["OID not increasing"], []),
            ("TP-Link: the whole table, walked without the order check",
             snmp("snmpwalk", COMMUNITY, TPL, TP_FDB_PORT, "-Cc"),
             [f"{TP_FDB_PORT}.{mac_index(cams[7])} = INTEGER: 4", f"{TP_FDB_PORT}.{mac_index(STRANGERS[0])}"], []),
            ("MikroTik: forwarding table", snmp("snmpbulkwalk", COMMUNITY, MIK, TP_FDB_PORT),
             [f"{TP_FDB_PORT}.{mac_index(cams[8])} = INTEGER: 5"], []),
            ("MikroTik: no answer to the names walk", snmp("snmpbulkwalk", COMMUNITY, MIK, IF_NAME), ["Timeout"], []),
            ("MikroTik: the system group answers", snmp("snmpget", COMMUNITY, MIK, "1.3.6.1.2.1.1.5.0"),
             ["crs-326"], []),
            ("loop: the table starts again at its end", snmp("snmpwalk", COMMUNITY, LOOP, TP_FDB_PORT),
             ["OID not increasing"], []),
            ("no dot1dBasePortIfIndex", snmp("snmpgetnext", COMMUNITY, NOBASE, BASE_PORT_IFINDEX), [],
             [BASE_PORT_IFINDEX]),
            ("small buffer: tooBig for 24 rows", snmp("snmpbulkget", COMMUNITY, SMALL, IF_NAME, "-Cr24"),
             ["tooBig"], []),
            ("small buffer: 8 rows fit", snmp("snmpbulkget", COMMUNITY, SMALL, IF_NAME, "-Cr8"),
             [f"{IF_NAME}.8 = STRING"], ["tooBig"]),
        ])

        targets = list(addr.values()) + BEHIND_WLAN
        chosen = [{"address": a, "community": COMMUNITY} for a in (CAT, DELL, HPE, TPL, MIK, LOOP, NOBASE, SMALL)]
        expected = {
            "Catalyst: camera in VLAN 20, its port by VLAN 20's own bridge ports":
                (addr[1], port(CAT, "cat-2960", "Gi1/0/3", vlan=20)),
            "Catalyst: second camera in VLAN 20": (addr[2], port(CAT, "cat-2960", "Gi1/0/5", vlan=20)),
            "Dell: Q-BRIDGE read though BRIDGE-MIB holds the default VLAN":
                (addr[3], port(DELL, "dell-s4048", "Te1/0/5", vlan=10)),
            "HPE: camera on a port-security entry, mgmt(5)":
                (addr[4], port(HPE, "hpe-1920", "GigabitEthernet1/0/6", vlan=100)),
            "HPE: camera on a static entry, other(1)":
                (addr[5], port(HPE, "hpe-1920", "GigabitEthernet1/0/7", vlan=100)),
            "HPE: an invalid(2) entry places no camera": (addr[6], None),
            "TP-Link: camera after the table went backwards": (addr[7], port(TPL, "tl-sg3428", "gigabitEthernet 1/0/4")),
            "MikroTik: names failed, the port by its number": (addr[8], port(MIK, "crs-326", "5")),
            "loop: the camera read before the table started again": (addr[9], port(LOOP, "access-7", "Port 3")),
            "no dot1dBasePortIfIndex: the bridge port read as an ifIndex":
                (addr[10], port(NOBASE, "access-8", "1/0/7")),
            "small buffer: the table read in smaller answers after tooBig":
                (addr[11], port(SMALL, "access-9", "port11")),
        }
        for n, a in enumerate(BEHIND_WLAN):
            expected[f"two addresses at one MAC (proxy ARP), {a}"] = (
                a, port(HPE, "hpe-1920", "GigabitEthernet1/0/8", vlan=100, same=[b for b in BEHIND_WLAN if b != a]))

        with Service():
            assert post_json("/api/switches", {"switches": chosen}) == (200, {"switches": chosen})
            start({"mode": "list", "ips": targets, "method": "icmp", "port": 0})
            t0 = time.monotonic()
            while not (ports()["at"] > 0 and not ports()["busy"]):
                assert time.monotonic() - t0 < 90, f"the first lookup did not end: {ports()}"
                time.sleep(0.2)
            print(f"first lookup ended {time.monotonic() - t0:.1f} s after the session started")
            # The lookup asked for once every target answers: the one behind the
            # wireless bridge may miss the session's first pass.
            wait_until(lambda s: s["devices"] and all(d["state"] == "online" for d in s["devices"]), 30,
                       "every target online")
            before = ports()["at"]
            assert post_json("/api/ports", {})[0] == 200
            while not (ports()["at"] != before and not ports()["busy"]):
                assert time.monotonic() - t0 < 180, f"the asked lookup did not end: {ports()}"
                time.sleep(0.2)
            answer = ports()
            with open("/proc/net/arp") as f:
                neighbours = {line.split()[0]: line.split()[3] for line in f.readlines()[1:]}
            devices = state()["devices"] or []
            offline = [d["ip"] for d in devices if d["state"] != "online"]
            at_bridge = [neighbours.get(a) for a in BEHIND_WLAN]
            verdicts.check("simulator: every target answers, both behind the wireless bridge at its one MAC",
                           len(devices) == len(targets) and not offline
                           and at_bridge == [":".join(f"{b:02x}" for b in wlan_mac)] * 2,
                           f"{len(devices)} of {len(targets)} listed, offline {offline}, behind the bridge {at_bridge}")
            print(f"asked lookup ended {time.monotonic() - t0:.1f} s after the session started")
            for name, (address, want) in expected.items():
                verdicts.expect_port(name, answer["ports"].get(address), want)
            check_problems(verdicts, answer, {
                CAT: [["VLAN 30"]],
                TPL: [["一部分"]],
                MIK: [["插孔先用编号表示"]],
                LOOP: [["一部分"]],
            })
            verdicts.check("Catalyst: VLANs 1002-1005 and the suspended VLAN 40 not read",
                           not any(f"VLAN {v}" in p["message"] for p in answer["problems"]
                                   for v in (40, 1002, 1003, 1004, 1005)), answer["problems"])
            a, b = BEHIND_WLAN
            check_page(verdicts, {
                addr[1]: ["cat-2960 · 03 · VLAN 20"],
                a: ["hpe-1920 · 08 · VLAN 100", f"和 {b} 是同一个 MAC，拔线确认"],
                b: [f"和 {a} 是同一个 MAC，拔线确认"],
            }, [f"{a} 和 {b} 是同一个 MAC，插孔要拔线确认", f"{b} 和 {a} 是同一个 MAC，插孔要拔线确认"])
        verdicts.done()


if __name__ == "__main__":
    main(test)
