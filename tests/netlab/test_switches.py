"""The switch port lookup against simulated managed switches on the
cameras' bridge, driven through tests/netlab/switches_lookup.cpp:

- core-a (BRIDGE-MIB): cameras 1 and 2 on their own ports, 3 and 4 behind
  one shared port, the uplink with the computer, camera 5 and a stranger;
  camera 6's MAC only as a non-learned entry;
- edge-b (Q-BRIDGE-MIB only, two VLANs, ifDescr names): camera 5 on its
  own port, everything else on its uplink;
- a switch with another community, an address where nothing answers, and
  an agent that answers only garbage.

The MAC addresses are the cameras' real ones, found by the lookup in the
site's neighbour table."""
import json
import os
import socket
import subprocess
import tempfile
import time

from netlab import Bench, mac_of, main
from switchlab import Garbler, Switch, any_vlan_of, found, require_snmpd

LOOKUP = os.environ.get("VANTOOR_SWITCHES_LOOKUP", "")
CORE, EDGE, WRONG, SILENT, GARBLE = "192.168.77.2", "192.168.77.3", "192.168.77.4", "192.168.77.5", "192.168.77.6"
# A switch that answers pings but not SNMP (a wrong community) against an address nobody holds.
QUIET = "地址通，但 SNMP 不回：团体名不对，或交换机没开 SNMP。点“显示团体名”核对这一台填的团体名。"
DEAD = "地址不通：这台交换机连 ping 也不回。看看 IP 填对没有，交换机开着没有，电脑和它是否接在一个网里。"
GARBLED = "交换机的回答看不懂，没有用。看看它是否支持 SNMP v2c。"
STRANGER = [2, 0, 0, 0xee, 0xee, 0xee]


def lookup(folder, switches, targets):
    p = subprocess.run([LOOKUP, folder, switches, *targets], capture_output=True, text=True, timeout=90)
    assert p.returncode in (0, 2), (p.returncode, p.stderr)
    return p.returncode, json.loads(p.stdout)


def fill_neighbour_table(addresses):
    """One datagram to each address makes the site resolve it; waits until
    every entry is complete."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for a in addresses:
            s.sendto(b"x", (a, 9))
    deadline = time.monotonic() + 5
    while True:
        with open("/proc/net/arp") as f:
            complete = {line.split()[0] for line in f.readlines()[1:] if line.split()[2] != "0x0"}
        if set(addresses) <= complete:
            return
        assert time.monotonic() < deadline, f"neighbour table incomplete: {complete}"
        time.sleep(0.05)


def test():
    require_snmpd()
    if not os.path.exists(LOOKUP):
        raise AssertionError(f"no switches_lookup at {LOOKUP!r}")
    with Bench(6) as bench:
        cams = [bench.address(n) for n in range(1, 7)]
        mac = {n: mac_of("eth0", f"cam{n}") for n in range(1, 7)}
        site = mac_of("vlbr0")
        Switch(bench, "swa", CORE, "crew-ro", "core-a",
               {1: [mac[1]], 2: [mac[2]], 5: [mac[3], mac[4]], 24: [site, mac[5], STRANGER]},
               not_learned=[(mac[6], 3)])
        Switch(bench, "swb", EDGE, "crew-ro", "edge-b",
               {3: [mac[5]], 1: [site, mac[1], mac[2], mac[3], mac[4]]}, bridge=False, vlans=(1, 10),
               names="ifDescr")
        Switch(bench, "swc", WRONG, "another", "wrong-c", {1: [mac[1]]})
        Garbler(bench, "swg", GARBLE)
        fill_neighbour_table(cams)

        folder = tempfile.mkdtemp(prefix="vantoor-switches-")
        listed = [{"address": a, "community": "crew-ro"} for a in (EDGE, CORE, WRONG, SILENT, GARBLE)]
        status, out = lookup(folder, json.dumps({"switches": listed}), cams + ["192.168.77.50"])
        assert status == 0, out
        assert out["loadProblem"] == "" and out["started"] and out["joined"] and out["busyAtOnce"], out
        result = out["result"]
        assert result["busy"] is False and result["at"] > 0, result

        expected = {
            cams[0]: found(CORE, "core-a", "Gi1/0/1", False),
            cams[1]: found(CORE, "core-a", "Gi1/0/2", False),
            cams[2]: found(CORE, "core-a", "Gi1/0/5", True),
            cams[3]: found(CORE, "core-a", "Gi1/0/5", True),
            cams[4]: found(EDGE, "edge-b", "Port 3", False, vlan=1),  # its FDB ids 1 and 10 taken as VLANs
        }
        assert any_vlan_of(result["ports"], cams[4], (1, 10)) == expected, json.dumps(result, ensure_ascii=False)
        problems = {p["switch"]: p["message"] for p in result["problems"]}
        assert problems == {WRONG: QUIET, SILENT: DEAD, GARBLE: GARBLED}, problems
        print(f"lookup of 5 switches (3 failing) took {out['ms']} ms")

        # Kept in the folder: a second run uses it, and names only its targets.
        status, out = lookup(folder, "-", [cams[0], cams[4]])
        assert status == 0 and out["loadProblem"] == "", out
        assert any_vlan_of(out["result"]["ports"], cams[4], (1, 10)) == {cams[0]: expected[cams[0]],
                                                                         cams[4]: expected[cams[4]]}, out

        with open(os.path.join(folder, "switches.json")) as f:
            assert json.load(f) == {"switches": listed}

        # A refused list changes nothing.
        status, out = lookup(folder, json.dumps({"switches": [{"address": "8.8.8.8", "community": "x"}]}), [])
        assert status == 2 and out == {"error": "这个 IP 填错了，或者不属于内网（8.8.8.8）"}, out
        with open(os.path.join(folder, "switches.json")) as f:
            assert json.load(f) == {"switches": listed}

        # The two answering switches alone.
        status, out = lookup(folder, json.dumps({"switches": listed[:2]}), cams)
        assert status == 0 and out["result"]["problems"] == [], out
        print(f"lookup of 2 answering switches took {out['ms']} ms")


if __name__ == "__main__":
    main(test)
