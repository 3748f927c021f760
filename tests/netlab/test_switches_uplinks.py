"""The port lookup through the real service where cameras sit behind other
switches and routers (simswitch.py switches, checked first with net-snmp's
tools):

- core (Q-BRIDGE, VLAN 20 kept in FDB 3, routes the camera VLAN): the
  listed edge switch behind Gi1/0/48 (its MAC learned there, LLDP bridge
  neighbour); an unlisted switch behind Gi1/0/47 (LLDP with name, port id
  and management address) and one behind Gi1/0/46 that sends no address;
  a camera on Gi1/0/45 that itself sends LLDP (a station, not an uplink);
  its ARP table holds the routed cameras, one only there, one invalid, and
  a stale entry for a camera the computer itself knows better;
- edge (BRIDGE-MIB): one camera alone on its port, one behind a small
  unmanaged switch (four MACs on the port, more than the core's uplink
  holds), everything else on its uplink to the core;
- a router between the computer and the camera VLAN 10.20.0.0/24: the
  computer's neighbour table never holds those cameras.

The page in Chromium shows the VLANs, the switches behind the uplinks and
the one-click add of the one that sends its address."""
import time

from netlab import Bench, Service, ip_batch, mac_of, main, post_json, start, state, sysctl
from simswitch import (ARP_DYNAMIC, ARP_INVALID, CAP_BRIDGE, CAP_ROUTER, CAP_STATION, LEARNED, LLDP_REM,
                       LLDP_REM_MAN_ADDR_IF_SUBTYPE, NET_TO_MEDIA_PHYS, PORT_ID_INTERFACE_NAME, Q_FDB_PORT, SELF,
                       TP_FDB_PORT, Mib, SimSwitch, Verdicts, check_problems, check_tools, mac_index, port,
                       require_snmpsim)
from switchlab import check_page, ports, require_snmpd, snmp

CORE, EDGE, ROUTER = "192.168.77.2", "192.168.77.3", "192.168.77.254"
FLOOR3 = "192.168.77.40"  # the unlisted switch's management address, as its LLDP says
COMMUNITY = "crew-ro"
ROUTED = {n: f"10.20.0.{10 + n}" for n in range(1, 5)}
CAMERA_VLAN, CAMERA_FDB = 20, 3
STALE = [0x00, 0x1d, 0x0f, 0x00, 0x00, 0x66]
UNMANAGED = [[0x00, 0x1d, 0x0f, 0x00, 0x01, n] for n in range(1, 4)]
FLOOR3_MAC, LOBBY_MAC = [0x00, 0x1e, 0x0f, 0, 0, 0x47], [0x00, 0x1e, 0x0f, 0, 0, 0x46]


def routed_cameras(lab):
    """A router namespace on the cameras' bridge with the camera VLAN behind
    it: the computer reaches 10.20.0.0/24 through it and resolves only the
    router's own MAC."""
    lab.add_netns("rtr")
    ip_batch(["link add vlswrtr type veth peer name eth0 netns rtr", "link set vlswrtr master vlbr0",
              "link set vlswrtr up", f"route add 10.20.0.0/24 via {ROUTER}"])
    lab._links.append("vlswrtr")
    ip_batch([f"addr add {ROUTER}/24 dev eth0", "link set eth0 up", "link add br1 type bridge",
              "addr add 10.20.0.1/24 dev br1", "link set br1 up"], netns="rtr")
    sysctl("rtr", "net.ipv4.ip_forward", "1")
    for n, address in ROUTED.items():
        ns = f"rcam{n}"
        lab.add_netns(ns)
        ip_batch([f"link add rcab{n} type veth peer name eth0 netns {ns}", f"link set rcab{n} master br1",
                  f"link set rcab{n} up"], netns="rtr")
        ip_batch([f"addr add {address}/24 dev eth0", "link set eth0 up", "route add default via 10.20.0.1"],
                 netns=ns)
    return mac_of("eth0", "rtr"), mac_of("br1", "rtr"), {n: mac_of("eth0", f"rcam{n}") for n in ROUTED}


def core(sw, site, cams, cam6_address, edge_mac, rtr_mac, rtr_camera_side, rcams):
    names = {n: f"Gi1/0/{n}" for n in range(1, 49)}
    names.update({1001: "Vlan1", 1020: "Vlan20"})
    mib = Mib().system("core-l3", "L3 core switch").interfaces(names, sw.mac).bridge(
        sw.mac, {n: n for n in range(1, 49)})
    vlan1 = [(site, 1), (rtr_mac, 2), (cams[6], 6), (STALE, 30), (edge_mac, 48), (cams[1], 48), (cams[2], 48),
             (FLOOR3_MAC, 47), (cams[3], 47), (LOBBY_MAC, 46), (cams[4], 46), (cams[5], 45)]
    vlan20 = [(rtr_camera_side, 2), (rcams[1], 11), (rcams[2], 12), (rcams[4], 14)]
    mib.qfdb([(1, sw.mac, 0, SELF)] + [(1, mac, p, LEARNED) for mac, p in vlan1]
             + [(CAMERA_FDB, mac, p, LEARNED) for mac, p in vlan20], vlan_fdb={1: 1, CAMERA_VLAN: CAMERA_FDB})
    mib.arp([(1001, cam6_address, STALE, ARP_DYNAMIC), (1001, ROUTER, rtr_mac, ARP_DYNAMIC),
             (1020, ROUTED[1], rcams[1], ARP_DYNAMIC), (1020, ROUTED[2], rcams[2], ARP_DYNAMIC),
             (1020, ROUTED[3], rcams[3], ARP_DYNAMIC), (1020, ROUTED[4], rcams[4], ARP_INVALID)])
    mib.lldp_local_ports({n: f"Gi1/0/{n}" for n in range(1, 49)})
    mib.lldp_neighbour(48, 1, edge_mac, "Gi1/0/24", "edge-2", CAP_BRIDGE, man_address=EDGE)
    mib.lldp_neighbour(47, 2, FLOOR3_MAC, "gi0/24", "floor3-sw", CAP_BRIDGE, man_address=FLOOR3)
    mib.lldp_neighbour(46, 3, LOBBY_MAC, "Port 24", "lobby-sw", CAP_BRIDGE)
    mib.lldp_neighbour(45, 4, cams[5], "eth0", "IPC-5", CAP_STATION)
    mib.lldp_neighbour(2, 5, rtr_mac, "eth0", "rtr", CAP_ROUTER, man_address=ROUTER)
    return sw.serve({COMMUNITY: mib})


def edge(sw, site, cams, core_mac, rtr_mac):
    names = {n: f"Gi1/0/{n}" for n in range(1, 25)}
    mib = Mib().system("edge-2", "access switch").interfaces(names, sw.mac).bridge(sw.mac, {n: n for n in range(1, 25)})
    mib.fdb([(sw.mac, 0, SELF), (cams[1], 1, LEARNED), (cams[2], 2, LEARNED)]
            + [(mac, 2, LEARNED) for mac in UNMANAGED]
            + [(mac, 24, LEARNED) for mac in (site, rtr_mac, core_mac, cams[3], cams[4], cams[5], cams[6])])
    mib.lldp_local_ports(names)
    mib.lldp_neighbour(24, 1, core_mac, "Gi1/0/48", "core-l3", CAP_BRIDGE | CAP_ROUTER, man_address=CORE)
    return sw.serve({COMMUNITY: mib})


def test():
    require_snmpd()
    require_snmpsim()
    with Bench(6) as bench:
        addr, cams, site = bench.cameras()
        rtr_mac, rtr_camera_side, rcams = routed_cameras(bench)
        # Each switch's own MAC is its namespace's: what its neighbour learns.
        core_sw, edge_sw = SimSwitch(bench, "swcore", CORE), SimSwitch(bench, "swedge", EDGE)
        core(core_sw, site, cams, addr[6], edge_sw.mac, rtr_mac, rtr_camera_side, rcams)
        edge(edge_sw, site, cams, core_sw.mac, rtr_mac)

        verdicts = Verdicts("uplinks")
        at48 = "0.48.1"
        check_tools(verdicts, [
            ("core: the edge switch's MAC learned on Gi1/0/48",
             snmp("snmpget", COMMUNITY, CORE, f"{Q_FDB_PORT}.1.{mac_index(edge_sw.mac)}"), ["INTEGER: 48"], []),
            ("core: LLDP bridge neighbour edge-2 on port 48",
             snmp("snmpbulkwalk", COMMUNITY, CORE, LLDP_REM), [f"{LLDP_REM}.9.{at48} = STRING: \"edge-2\"",
                                                    f"{LLDP_REM}.12.{at48} = Hex-STRING: 20 00",
                                                    f"{LLDP_REM}.7.0.47.2 = STRING: \"gi0/24\"",
                                                    f"{LLDP_REM}.6.0.47.2 = INTEGER: {PORT_ID_INTERFACE_NAME}",
                                                    f"{LLDP_REM}.12.0.45.4 = Hex-STRING: 01 00"], []),
            ("core: floor3-sw's management address",
             snmp("snmpbulkwalk", COMMUNITY, CORE, LLDP_REM_MAN_ADDR_IF_SUBTYPE),
             [f"{LLDP_REM_MAN_ADDR_IF_SUBTYPE}.0.47.2.1.4.{FLOOR3} = INTEGER: 2"], [".0.46.3."]),
            ("core: the routed cameras in its ARP table", snmp("snmpbulkwalk", COMMUNITY, CORE, NET_TO_MEDIA_PHYS),
             [f"{NET_TO_MEDIA_PHYS}.1020.{ROUTED[1]} = Hex-STRING: "
              + " ".join(f"{b:02X}" for b in rcams[1])], []),
            ("core: VLAN 20 kept in FDB 3", snmp("snmpget", COMMUNITY, CORE, f"{Q_FDB_PORT}.3.{mac_index(rcams[1])}"),
             ["INTEGER: 11"], []),
            ("edge: four MACs on Gi1/0/2, the core's on its uplink",
             snmp("snmpbulkwalk", COMMUNITY, EDGE, TP_FDB_PORT),
             [f"{TP_FDB_PORT}.{mac_index(m)} = INTEGER: 2" for m in [cams[2]] + UNMANAGED]
             + [f"{TP_FDB_PORT}.{mac_index(core_sw.mac)} = INTEGER: 24"], []),
        ])

        floor3 = {"name": "floor3-sw", "port": "gi0/24", "address": FLOOR3}
        lobby = {"name": "lobby-sw", "port": "Port 24"}
        expected = {
            "edge: camera alone on its port": (addr[1], port(EDGE, "edge-2", "Gi1/0/1")),
            "edge: camera behind an unmanaged switch, not on the core's uplink with fewer MACs":
                (addr[2], port(EDGE, "edge-2", "Gi1/0/2", shared=True)),
            "core: camera behind an unlisted switch, with its LLDP name, port and address":
                (addr[3], port(CORE, "core-l3", "Gi1/0/47", shared=True, vlan=1, behind=floor3)),
            "core: camera behind an unlisted switch that sends no address":
                (addr[4], port(CORE, "core-l3", "Gi1/0/46", shared=True, vlan=1, behind=lobby)),
            "core: camera that sends LLDP itself (a station, not an uplink)":
                (addr[5], port(CORE, "core-l3", "Gi1/0/45", vlan=1)),
            "core: the computer's neighbour table wins over the switch's stale ARP":
                (addr[6], port(CORE, "core-l3", "Gi1/0/6", vlan=1)),
            "routed camera found through the core's ARP table, VLAN from dot1qVlanFdbId":
                (ROUTED[1], port(CORE, "core-l3", "Gi1/0/11", vlan=CAMERA_VLAN)),
            "second routed camera": (ROUTED[2], port(CORE, "core-l3", "Gi1/0/12", vlan=CAMERA_VLAN)),
            "a MAC only in the switch's ARP table, in no forwarding table, places nothing": (ROUTED[3], None),
            "an invalid ARP entry gives no MAC": (ROUTED[4], None),
        }
        targets = list(addr.values()) + list(ROUTED.values())
        chosen = [{"address": a, "community": COMMUNITY} for a in (CORE, EDGE)]
        with Service():
            assert post_json("/api/switches", {"switches": chosen}) == (200, {"switches": chosen})
            start({"mode": "list", "ips": targets, "method": "icmp", "port": 0})
            t0 = time.monotonic()
            while not (ports()["at"] > 0 and not ports()["busy"]):
                assert time.monotonic() - t0 < 90, f"the first lookup did not end: {ports()}"
                time.sleep(0.2)
            answer = ports()
            with open("/proc/net/arp") as f:
                neighbours = f.read()
            verdicts.check("simulator: the computer reaches the routed cameras but never resolves them",
                           state()["devices"] and all(d["state"] == "online" for d in state()["devices"])
                           and "10.20." not in neighbours, neighbours)
            print(f"first lookup ended {time.monotonic() - t0:.1f} s after the session started")
            for name, (address, want) in expected.items():
                verdicts.expect_port(name, answer["ports"].get(address), want)
            check_problems(verdicts, answer, {
                CORE: [["后面还有一台交换机", "Gi1/0/47", "floor3-sw"], ["后面还有一台交换机", "Gi1/0/46", "lobby-sw"]],
            })
            check_page(verdicts, {
                addr[3]: ["core-l3 · 47 · VLAN 1", "后面还有一台交换机：floor3-sw"],
                addr[4]: ["core-l3 · 46 · VLAN 1", "后面还有一台交换机：lobby-sw"],
                addr[5]: ["core-l3 · 45 · VLAN 1"],
                ROUTED[1]: ["core-l3 · 11 · VLAN 20"],
            }, [f"后面还有一台交换机：floor3-sw（{FLOOR3}） 加进列表并查", "后面还有一台交换机：lobby-sw"])
        verdicts.done()


if __name__ == "__main__":
    main(test)
