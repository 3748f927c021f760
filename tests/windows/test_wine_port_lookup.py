"""The Windows program's switch-port lookup under wine: the cameras' MAC
addresses come from the computer's neighbour table through iphlpapi's
GetIpNetTable2, the switch is read over UDP, and the page's answer names
each camera's port, a shared port included. Two simulated managed switches
(net-snmp's snmpd, tests/netlab/switchlab.py) sit on the cameras' bridge:
one read with a community, one that speaks only SNMPv3 (SHA and AES, the
hardened form), whose keys and ciphers come from Windows' CNG."""
import json
import os
import shutil
import sys
import time

from wine import Prefix, Service, main, skip

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netlab"))
# The camera bench and the simulated switch, as the engine's own tests use them.
from netlab import Bench, get_json, mac_of, post_json, start, stop, wait_until  # noqa: E402
from switchlab import Switch, found, require_snmpd  # noqa: E402

SWITCH = "192.168.77.2"
V3_SWITCH = "192.168.77.3"
V3_USER = ("crew-v3", "SHA", "auth-pass-77", "AES", "priv-pass-77")


def test():
    if not shutil.which("ip"):
        skip("ip is not installed (scripts/setup.sh installs iproute2)")
    require_snmpd()
    # The bench first: the prefix, and with it wine's sockets, must start in
    # this sandbox's network, next to the cameras and the switch.
    with Bench(3) as bench:
        cams = [bench.address(n) for n in range(1, 4)]
        mac = {n: mac_of("eth0", f"cam{n}") for n in range(1, 4)}
        site = mac_of("vlbr0")
        Switch(bench, "swa", SWITCH, "crew-ro", "core-a", {7: [mac[1]], 24: [site]})
        Switch(bench, "swb", V3_SWITCH, None, "core-b", {9: [mac[2], mac[3]], 24: [site]}, v3_users=[V3_USER])
        expected = {
            cams[0]: found(SWITCH, "core-a", "Gi1/0/7", False),
            cams[1]: found(V3_SWITCH, "core-b", "Gi1/0/9", True),
            cams[2]: found(V3_SWITCH, "core-b", "Gi1/0/9", True),
        }
        user, _, auth_password, _, priv_password = V3_USER
        v3_entry = {"address": V3_SWITCH, "version": 3, "user": user, "auth": "sha", "priv": "aes"}
        chosen = [{"address": SWITCH, "community": "crew-ro"},
                  dict(v3_entry, authPassword=auth_password, privPassword=priv_password)]
        # The passwords are written, never read back.
        kept = [chosen[0], v3_entry]

        with Prefix() as prefix, Service(prefix, "-no-browser") as service:
            service.wait_lines(2)
            assert post_json("/api/switches", {"switches": chosen}) == (200, {"switches": kept})
            start({"mode": "list", "ips": cams, "method": "icmp", "port": 0})
            wait_until(lambda s: s["ready"], 60, "the first discovery pass")

            # The lookup the discovery pass starts; the cameras answered pings,
            # so the computer's neighbour table holds their MAC addresses.
            deadline = time.monotonic() + 30
            while True:
                status, answer = get_json("/api/ports")
                assert status == 200, (status, answer)
                if answer["at"] and not answer["busy"]:
                    break
                assert time.monotonic() < deadline, f"no lookup after the discovery pass: {answer}"
                time.sleep(0.2)
            assert answer["problems"] == [], answer["problems"]
            assert answer["ports"] == expected, json.dumps(answer, ensure_ascii=False)
            stop()


if __name__ == "__main__":
    main(test)
