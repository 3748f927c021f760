"""The port lookup through the real service on switches that speak SNMPv3
only, as hardened networks have them:

- net-snmp's snmpd with users made by createUser, one switch per case:
  SHA/AES, SHA-256/AES, SHA-512/AES, MD5/DES and SHA without privacy each
  name their camera's port; a wrong authentication password, a wrong
  privacy password and an unknown user each give the crew's message;
- a Catalyst-like switch on snmpsim (v3 only) whose cameras are in VLAN 20,
  read by the context `vlan-20` as v2c reads `community@20`.

The list is sent with its passwords, answered without them, and a list
sent back without them keeps reading, one switch having restarted with a
new engine in between; a switch read before that falls silent is told as
an agent that keeps quiet, an address where nothing answers as one that
does not even answer a ping."""
import time

from netlab import Bench, Service, get_json, mac_of, main, post_json, start
from simswitch import (DEFAULT_CONTEXT, LEARNED, SELF, TP_FDB_PORT, VTP_VLAN_STATE, Mib, SimSwitch, Verdicts,
                       check_problems, check_tools, mac_index, port, require_snmpsim, v3_tool)
from switchlab import SYS_NAME, Switch, ports, require_snmpd, snmp

AUTH_PASS, PRIV_PASS = "crew-auth-pass", "crew-priv-pass"
CAT = "192.168.77.9"
UPLINK = 24
# The crew's messages (src/switches/v3_peer.hpp).
WRONG_AUTH = "SNMPv3 认证密码不对（或认证协议选错）：交换机认为摘要不符。"
SILENT_TO_PRIVACY = "交换机回应了 SNMPv3 引擎发现，却不回答加密的请求：多半是加密密码或加密协议（AES/DES）不对。"
UNKNOWN_USER = "SNMPv3 用户名不对：交换机不认识这个用户。"
# (src/switches/reach.hpp) when discovery gets no answer, by what a ping says.
QUIET = "地址通，但 SNMPv3 不回：交换机没开 SNMPv3，或没允许这台电脑访问。请管交换机的人核对。"
DEAD = "地址不通：这台交换机连 ping 也不回。看看 IP 填对没有，交换机开着没有，电脑和它是否接在一个网里。"
NOTHING_THERE = "192.168.77.200"  # on the bench's subnet, nobody there

# One snmpd switch per case: its address, the user it holds (snmpd's names),
# the camera on its port 3 (None: none), and the entry the crew sends.
CASES = [
    ("SHA/AES", "192.168.77.2", ("crew-ro", "SHA", AUTH_PASS, "AES", PRIV_PASS), 1,
     {"user": "crew-ro", "auth": "sha", "authPassword": AUTH_PASS, "priv": "aes", "privPassword": PRIV_PASS}),
    ("SHA-256/AES", "192.168.77.3", ("crew-ro", "SHA-256", AUTH_PASS, "AES", PRIV_PASS), 2,
     {"user": "crew-ro", "auth": "sha256", "authPassword": AUTH_PASS, "priv": "aes", "privPassword": PRIV_PASS}),
    ("SHA-512/AES", "192.168.77.4", ("crew-ro", "SHA-512", AUTH_PASS, "AES", PRIV_PASS), 3,
     {"user": "crew-ro", "auth": "sha512", "authPassword": AUTH_PASS, "priv": "aes", "privPassword": PRIV_PASS}),
    ("MD5/DES", "192.168.77.5", ("crew-old", "MD5", AUTH_PASS, "DES", PRIV_PASS), 4,
     {"user": "crew-old", "auth": "md5", "authPassword": AUTH_PASS, "priv": "des", "privPassword": PRIV_PASS}),
    ("SHA without privacy", "192.168.77.6", ("crew-auth", "SHA", AUTH_PASS, None, None), 5,
     {"user": "crew-auth", "auth": "sha", "authPassword": AUTH_PASS, "priv": "none"}),
    ("wrong auth password", "192.168.77.7", ("crew-ro", "SHA", AUTH_PASS, "AES", PRIV_PASS), None,
     {"user": "crew-ro", "auth": "sha", "authPassword": "not-the-pass", "priv": "aes", "privPassword": PRIV_PASS}),
    # snmpd drops what it cannot decrypt, without a Report.
    ("wrong priv password", "192.168.77.8", ("crew-ro", "SHA", AUTH_PASS, "AES", PRIV_PASS), None,
     {"user": "crew-ro", "auth": "sha", "authPassword": AUTH_PASS, "priv": "aes", "privPassword": "not-the-pass"}),
    ("unknown user", "192.168.77.10", ("crew-ro", "SHA", AUTH_PASS, "AES", PRIV_PASS), None,
     {"user": "crew-nobody", "auth": "sha", "authPassword": AUTH_PASS, "priv": "aes", "privPassword": PRIV_PASS}),
]
PROBLEMS = {"192.168.77.7": [[WRONG_AUTH]], "192.168.77.8": [[SILENT_TO_PRIVACY]], "192.168.77.10": [[UNKNOWN_USER]],
            NOTHING_THERE: [[DEAD]]}
CAT_USER = ("crew-cat", "SHA", AUTH_PASS, "AES", PRIV_PASS)
CAT_ENTRY = {"user": "crew-cat", "auth": "sha", "authPassword": AUTH_PASS, "priv": "aes", "privPassword": PRIV_PASS}
CAT_CAMERA = 6
ETHERNET, OPERATIONAL = 1, 1


def catalyst(lab, site, camera):
    """VLAN 1 holds only the uplink; VLAN 20's bridge,
    read in the context vlan-20, numbers its own ports: 1 is Gi1/0/3."""
    sw = SimSwitch(lab, "swv3cat", CAT)
    names = {10100 + n: f"Gi1/0/{n}" for n in range(1, 25)}
    common = Mib().system("cat-9300", "Cisco IOS Software, Catalyst L3 Switch Software").interfaces(
        names, sw.mac).vtp({1: (OPERATIONAL, ETHERNET, "default"), 20: (OPERATIONAL, ETHERNET, "cameras")})
    vlan1 = common.copy().bridge(sw.mac, {n: 10100 + n for n in range(1, 25)}).fdb(
        [(sw.mac, 0, SELF), (site, UPLINK, LEARNED)])
    vlan20 = common.copy().bridge(sw.mac, {1: 10103, 2: 10124}).fdb([(camera, 1, LEARNED), (site, 2, LEARNED)])
    # The default context is VLAN 1's instance; `vlan-1` names it too.
    return sw.serve({DEFAULT_CONTEXT: vlan1, "vlan-1": vlan1, "vlan-20": vlan20}, v3_users=[CAT_USER])


def shown(entry):
    """An entry as the service answers it: without its passwords."""
    return {k: v for k, v in entry.items() if not k.endswith("Password")}


def lookup_after(before, t0, limit):
    while not (ports()["at"] != before and not ports()["busy"]):
        assert time.monotonic() - t0 < limit, f"the lookup did not end: {ports()}"
        time.sleep(0.2)
    return ports()


def test():
    require_snmpd()
    require_snmpsim()
    with Bench(CAT_CAMERA) as bench:
        addr = {n: bench.address(n) for n in range(1, CAT_CAMERA + 1)}
        cams = {n: mac_of("eth0", f"cam{n}") for n in range(1, CAT_CAMERA + 1)}
        site = mac_of("vlbr0")
        switches = []
        for n, (what, address, user, camera, _) in enumerate(CASES):
            held = {3: [cams[camera]]} if camera else {}
            switches.append(Switch(bench, f"swv3{n}", address, None, f"v3-{n}", {**held, UPLINK: [site]},
                                   v3_users=[user]))
        catalyst(bench, site, cams[CAT_CAMERA])

        verdicts = Verdicts("SNMPv3 switches")
        sha_aes = CASES[0][2]
        check_tools(verdicts, [
            ("snmpd: v3 reads the forwarding table",
             [*v3_tool("snmpbulkwalk", sha_aes), CASES[0][1], TP_FDB_PORT],
             [f"{TP_FDB_PORT}.{mac_index(cams[1])} = INTEGER: 3"], []),
            ("snmpd: v2c gets no answer", snmp("snmpget", "public", CASES[0][1], SYS_NAME), ["Timeout"], []),
            ("Catalyst: the default context holds VLAN 1 and the VTP table",
             [*v3_tool("snmpwalk", CAT_USER), CAT, VTP_VLAN_STATE], [f"{VTP_VLAN_STATE}.1.20 = INTEGER: 1"], []),
            ("Catalyst: VLAN 20's camera only in the context vlan-20",
             [*v3_tool("snmpwalk", CAT_USER, "vlan-20"), CAT, TP_FDB_PORT],
             [f"{TP_FDB_PORT}.{mac_index(cams[CAT_CAMERA])} = INTEGER: 1"], []),
            ("Catalyst: not in the default context", [*v3_tool("snmpwalk", CAT_USER), CAT, TP_FDB_PORT], [],
             [mac_index(cams[CAT_CAMERA])]),
            ("Catalyst: v2c gets no answer", snmp("snmpget", DEFAULT_CONTEXT, CAT, SYS_NAME), ["Timeout"], []),
        ])

        chosen = [{"address": address, "version": 3, **entry} for _, address, _, _, entry in CASES]
        chosen.append({"address": CAT, "version": 3, **CAT_ENTRY})
        chosen.append({"address": NOTHING_THERE, "version": 3, **CASES[0][4]})
        expected = {addr[camera]: (what, port(address, f"v3-{n}", "Gi1/0/3"))
                    for n, (what, address, _, camera, _) in enumerate(CASES) if camera}
        expected[addr[CAT_CAMERA]] = ("Catalyst: VLAN 20 read by its context",
                                      port(CAT, "cat-9300", "Gi1/0/3", vlan=20))

        with Service():
            answer = post_json("/api/switches", {"switches": chosen})
            verdicts.expect_equal("the list is answered without its passwords", answer,
                                  (200, {"switches": [shown(e) for e in chosen]}))
            t0 = time.monotonic()
            start({"mode": "list", "ips": list(addr.values()), "method": "icmp", "port": 0})
            first = lookup_after(0, t0, 120)
            print(f"first lookup ended {time.monotonic() - t0:.1f} s after the session started")
            for address, (what, want) in expected.items():
                verdicts.expect_port(what, first["ports"].get(address), want)
            check_problems(verdicts, first, PROBLEMS)

            # The page sends back what it was shown: the passwords stay.
            listed = get_json("/api/switches")
            verdicts.expect_equal("GET shows no password", listed, (200, {"switches": [shown(e) for e in chosen]}))
            verdicts.expect_equal("the list sent back without passwords is kept",
                                  post_json("/api/switches", listed[1])[0], 200)
            # Between the lookups the SHA/AES switch restarts with another engine:
            # the next lookup discovers it again.
            switches[0].restart()
            before = ports()["at"]
            assert post_json("/api/ports", {})[0] == 200
            again = lookup_after(before, time.monotonic(), 120)
            for address, (what, want) in expected.items():
                verdicts.expect_port(f"{what}, after the list came back without passwords",
                                     again["ports"].get(address), want)
            check_problems(verdicts, again, PROBLEMS)

            # A switch read before goes silent: told as the agent's silence
            # (its address still answers pings), not as a privacy password.
            switches[1].stop()
            before = ports()["at"]
            assert post_json("/api/ports", {})[0] == 200
            silent = lookup_after(before, time.monotonic(), 120)
            check_problems(verdicts, silent, {**PROBLEMS, CASES[1][1]: [[QUIET]]})
        verdicts.done()


if __name__ == "__main__":
    main(test)
