"""Simulated managed switches that answer as real vendors' do, for the port
lookup's black-box tests: Debian's snmpsim serving one data file per
community (Cisco's `community@vlan` indexing is exactly that), net-snmp's
snmpd with pass_persist tables, a relay in the switch's namespace where
answers must come late or never, or requests be counted, and two agents
built on pysnmp where a table must misbehave in ways neither can: one
that walks its own order (snmpd's agent refuses an OID that goes
backwards) and a hostile one whose values never end.

Each switch is a namespace with one leg in the cameras' bridge (vlbr0), as
in switchlab.py; its records are built with Mib from the cameras' real MACs."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from netlab import mac_of, sh, skip
from switchlab import attach

HERE = os.path.dirname(os.path.abspath(__file__))
# snmpsim and pysnmp are Debian's, installed for Debian's own Python.
DEBIAN_PYTHON = "/usr/bin/python3"
AGENT_PORT = 1161  # the agent's own port behind a relay, on the namespace's loopback
# snmpsim serves a v3 request in the default (empty) context from the data
# file named after the transport it came in on: its first UDP endpoint's.
DEFAULT_CONTEXT = "1.3.6.1.6.1.1.0"

SYS_DESCR = "1.3.6.1.2.1.1.1.0"
SYS_NAME = "1.3.6.1.2.1.1.5.0"
IF_DESCR = "1.3.6.1.2.1.2.2.1.2"
IF_PHYS_ADDRESS = "1.3.6.1.2.1.2.2.1.6"
IF_NAME = "1.3.6.1.2.1.31.1.1.1.1"
BASE_BRIDGE_ADDRESS = "1.3.6.1.2.1.17.1.1.0"
BASE_PORT_IFINDEX = "1.3.6.1.2.1.17.1.4.1.2"
TP_FDB_ADDRESS = "1.3.6.1.2.1.17.4.3.1.1"
TP_FDB_PORT = "1.3.6.1.2.1.17.4.3.1.2"
TP_FDB_STATUS = "1.3.6.1.2.1.17.4.3.1.3"
Q_FDB_PORT = "1.3.6.1.2.1.17.7.1.2.2.1.2"
Q_FDB_STATUS = "1.3.6.1.2.1.17.7.1.2.2.1.3"
Q_VLAN_FDB_ID = "1.3.6.1.2.1.17.7.1.4.2.1.3"  # index: dot1qVlanTimeMark.dot1qVlanIndex
VTP_VERSION = "1.3.6.1.4.1.9.9.46.1.1.1.0"
VTP_VLAN_STATE = "1.3.6.1.4.1.9.9.46.1.3.1.1.2"  # index: managementDomainIndex.vtpVlanIndex
VTP_VLAN_TYPE = "1.3.6.1.4.1.9.9.46.1.3.1.1.3"
VTP_VLAN_NAME = "1.3.6.1.4.1.9.9.46.1.3.1.1.4"
NET_TO_MEDIA_IFINDEX = "1.3.6.1.2.1.4.22.1.1"  # index: ifIndex.a.b.c.d
NET_TO_MEDIA_PHYS = "1.3.6.1.2.1.4.22.1.2"
NET_TO_MEDIA_ADDRESS = "1.3.6.1.2.1.4.22.1.3"
NET_TO_MEDIA_TYPE = "1.3.6.1.2.1.4.22.1.4"
LLDP_LOC_PORT_ID_SUBTYPE = "1.0.8802.1.1.2.1.3.7.1.2"
LLDP_LOC_PORT_ID = "1.0.8802.1.1.2.1.3.7.1.3"
LLDP_REM = "1.0.8802.1.1.2.1.4.1.1"  # columns 4..12; index: timeMark.localPortNum.remIndex
LLDP_REM_MAN_ADDR_IF_SUBTYPE = "1.0.8802.1.1.2.1.4.2.1.3"

# dot1dTpFdbStatus / dot1qTpFdbStatus (RFC 4188, RFC 4363)
OTHER, INVALID, LEARNED, SELF, MGMT = 1, 2, 3, 4, 5
# ipNetToMediaType (RFC 4293)
ARP_INVALID, ARP_DYNAMIC = 2, 3
# LldpSystemCapabilitiesMap bits, bit 0 the first octet's high bit
CAP_BRIDGE, CAP_ROUTER, CAP_TELEPHONE, CAP_STATION = 0x20, 0x08, 0x04, 0x01
# LldpPortIdSubtype
PORT_ID_INTERFACE_NAME, PORT_ID_LOCAL = 5, 7


def require_snmpsim():
    if not shutil.which("snmpsimd") or not os.path.exists(DEBIAN_PYTHON):
        skip("snmpsim is not installed (scripts/setup.sh installs it)")


def mac_index(mac):
    return ".".join(map(str, mac))


def mac_hex(mac):
    return "".join(f"{b:02x}" for b in mac)


def key(oid):
    return tuple(int(part) for part in oid.strip(".").split("."))


class Mib:
    """The records of one view of an agent (one community), written as
    snmpsim's .snmprec data file: OID|tag|value, in OID order."""

    def __init__(self):
        self.rows = {}

    def put(self, oid, tag, value):
        self.rows[key(oid)] = (tag, str(value))
        return self

    def integer(self, oid, value):
        return self.put(oid, "2", value)

    def text(self, oid, value):
        return self.put(oid, "4", value)

    def octets(self, oid, data):
        return self.put(oid, "4x", bytes(data).hex())

    def gauge(self, oid, value):
        return self.put(oid, "66", value)

    def ip(self, oid, value):
        return self.put(oid, "64", value)

    def failing(self, oid):
        """An object every request touching it answers with genErr."""
        return self.put(oid, "4:error", "op=any,status=genError")

    def copy(self):
        other = Mib()
        other.rows = dict(self.rows)
        return other

    def write(self, path):
        with open(path, "w") as f:
            for oid in sorted(self.rows):
                tag, value = self.rows[oid]
                f.write(f"{'.'.join(map(str, oid))}|{tag}|{value}\n")

    # ---- the groups a switch answers

    def system(self, name, descr):
        return self.text(SYS_NAME, name).text(SYS_DESCR, descr)

    def interfaces(self, names, base_mac, descr=None):
        """ifDescr, ifName and ifPhysAddress of each ifIndex in `names`; each
        port's MAC is the base MAC plus its ifIndex, as switches number them."""
        for if_index, name in names.items():
            self.text(f"{IF_DESCR}.{if_index}", (descr or {}).get(if_index, name))
            self.text(f"{IF_NAME}.{if_index}", name)
            mac = list(base_mac)
            mac[5] = (mac[5] + if_index) & 0xFF
            self.octets(f"{IF_PHYS_ADDRESS}.{if_index}", mac)
        return self

    def bridge(self, base_mac, port_if_index):
        """dot1dBaseBridgeAddress and dot1dBasePortIfIndex {bridge port: ifIndex}."""
        self.octets(BASE_BRIDGE_ADDRESS, base_mac)
        for port, if_index in port_if_index.items():
            self.integer(f"{BASE_PORT_IFINDEX}.{port}", if_index)
        return self

    def fdb(self, entries):
        """dot1dTpFdbTable: (mac, bridge port, status) entries."""
        for mac, port, status in entries:
            self.octets(f"{TP_FDB_ADDRESS}.{mac_index(mac)}", mac)
            self.integer(f"{TP_FDB_PORT}.{mac_index(mac)}", port)
            self.integer(f"{TP_FDB_STATUS}.{mac_index(mac)}", status)
        return self

    def qfdb(self, entries, vlan_fdb=None):
        """dot1qTpFdbTable: (fdb id, mac, bridge port, status) entries; and
        dot1qVlanFdbId {vlan: fdb id} when given."""
        for fdb, mac, port, status in entries:
            self.integer(f"{Q_FDB_PORT}.{fdb}.{mac_index(mac)}", port)
            self.integer(f"{Q_FDB_STATUS}.{fdb}.{mac_index(mac)}", status)
        for vlan, fdb in (vlan_fdb or {}).items():
            self.gauge(f"{Q_VLAN_FDB_ID}.0.{vlan}", fdb)
        return self

    def vtp(self, vlans):
        """CISCO-VTP-MIB: vtpVersion and the VLANs of management domain 1,
        {vlan: (state, type, name)}."""
        self.integer(VTP_VERSION, 2)
        for vlan, (state, kind, name) in vlans.items():
            self.integer(f"{VTP_VLAN_STATE}.1.{vlan}", state)
            self.integer(f"{VTP_VLAN_TYPE}.1.{vlan}", kind)
            self.text(f"{VTP_VLAN_NAME}.1.{vlan}", name)
        return self

    def arp(self, entries):
        """ipNetToMediaTable: (ifIndex, address, mac, type) entries."""
        for if_index, address, mac, kind in entries:
            at = f"{if_index}.{address}"
            self.integer(f"{NET_TO_MEDIA_IFINDEX}.{at}", if_index)
            self.octets(f"{NET_TO_MEDIA_PHYS}.{at}", mac)
            self.ip(f"{NET_TO_MEDIA_ADDRESS}.{at}", address)
            self.integer(f"{NET_TO_MEDIA_TYPE}.{at}", kind)
        return self

    def lldp_local_ports(self, names):
        """lldpLocPortTable {lldp port number: name}; a bridge numbers its LLDP
        ports as its bridge ports (LLDP-MIB, LldpPortNumber)."""
        for port, name in names.items():
            self.integer(f"{LLDP_LOC_PORT_ID_SUBTYPE}.{port}", PORT_ID_INTERFACE_NAME)
            self.text(f"{LLDP_LOC_PORT_ID}.{port}", name)
        return self

    def lldp_neighbour(self, local_port, rem_index, chassis_mac, port_id, sys_name, caps, port_desc=None,
                       man_address=None, port_id_subtype=PORT_ID_INTERFACE_NAME):
        """One lldpRemEntry (time mark 0) and its management address, if any."""
        at = f"0.{local_port}.{rem_index}"
        self.integer(f"{LLDP_REM}.4.{at}", 4)  # chassis id subtype: macAddress
        self.octets(f"{LLDP_REM}.5.{at}", chassis_mac)
        self.integer(f"{LLDP_REM}.6.{at}", port_id_subtype)
        self.text(f"{LLDP_REM}.7.{at}", port_id)
        if port_desc is not None:
            self.text(f"{LLDP_REM}.8.{at}", port_desc)
        if sys_name is not None:
            self.text(f"{LLDP_REM}.9.{at}", sys_name)
        self.octets(f"{LLDP_REM}.11.{at}", [caps | CAP_BRIDGE | CAP_ROUTER | CAP_TELEPHONE | CAP_STATION, 0])
        self.octets(f"{LLDP_REM}.12.{at}", [caps, 0])
        if man_address:
            # lldpRemManAddrSubtype ipV4(1), then the address as a sized string
            self.integer(f"{LLDP_REM_MAN_ADDR_IF_SUBTYPE}.{at}.1.4.{man_address}", 2)
        return self


class _Agent:
    """A namespace on the cameras' bridge holding `address`; an agent in it,
    straight on port 161 or behind snmp_relay.py."""

    def __init__(self, lab, ns, address):
        self.lab, self.ns, self.address = lab, ns, address
        self.relay = None
        attach(lab, ns, address)
        self.mac = mac_of("eth0", ns)
        self.work = tempfile.mkdtemp(prefix=f"switch-{ns}-")
        os.chmod(self.work, 0o755)

    def _wait_listening(self, at):
        deadline = time.monotonic() + 15
        while at not in sh("ip", "netns", "exec", self.ns, "ss", "-lun"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the agent in {self.ns} did not start")
            time.sleep(0.05)

    def _start_relay(self, delay, unanswered=()):
        self.relay = self.lab.spawn([sys.executable, "-B", os.path.join(HERE, "snmp_relay.py"), self.address, "161",
                                     str(AGENT_PORT), str(delay), *unanswered], netns=self.ns,
                                    stdout=subprocess.PIPE, text=True)
        if self.relay.stdout.readline().strip() != "ready":
            raise RuntimeError(f"the relay in {self.ns} did not start")

    def requests(self):
        """The requests the relay has seen: count and arrival times."""
        self.relay.send_signal(signal.SIGUSR1)
        return json.loads(self.relay.stdout.readline())

    def ask(self, community, oid, at=None, tool="snmpget"):
        """net-snmp's own tool, from inside the switch's namespace."""
        target = at or f"{self.address}:161"
        return sh("ip", "netns", "exec", self.ns, tool, "-v2c", "-c", community, "-On", "-t", "5", "-r", "2",
                  target, oid)


class SimSwitch(_Agent):
    """snmpsim serving `views` {community: Mib}; with delay, unanswered
    subtrees or relay=True the agent sits behind snmp_relay.py. With
    v3_users [(user, auth, auth password, priv or None, priv password)] it
    speaks SNMPv3 only, each view then a context (DEFAULT_CONTEXT the one
    without a name)."""

    def serve(self, views, delay=0.0, relay=False, unanswered=(), v3_users=()):
        behind = delay > 0 or relay or bool(unanswered)
        self.at = f"127.0.0.1:{AGENT_PORT}" if behind else f"{self.address}:161"
        self.v3_users = list(v3_users)
        self._start_agent(views)
        if behind:
            self._start_relay(delay, unanswered)
        return self

    def reload(self, views):
        """The switch's tables change (a camera moved): the agent starts
        again on the new records, at the same address."""
        self.agent.kill()
        self.agent.wait()
        self._start_agent(views)

    def _start_agent(self, views):
        data, cache = os.path.join(self.work, "data"), tempfile.mkdtemp(dir=self.work)
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        os.chmod(cache, 0o777)
        for community, mib in views.items():
            mib.write(os.path.join(data, community + ".snmprec"))
        v3 = ["--v3-only"] if self.v3_users else []
        for user, auth, auth_pass, priv, priv_pass in self.v3_users:
            v3 += [f"--v3-user={user}", f"--v3-auth-key={auth_pass}", f"--v3-auth-proto={auth}"]
            v3 += [f"--v3-priv-key={priv_pass}", f"--v3-priv-proto={priv}"] if priv else []
        self.agent = self.lab.spawn(["snmpsimd", f"--data-dir={data}", f"--cache-dir={cache}",
                                     f"--agent-udpv4-endpoint={self.at}", "--process-user=nobody",
                                     "--process-group=nogroup", "--logging-method=null", *v3],
                                    netns=self.ns, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=dict(os.environ, SNMP_PERSISTENT_DIR=self.work))
        self._wait_listening(self.at)
        # The first request to a data file indexes it: done here, not in the test.
        for community in views:
            if self.v3_users:
                context = "" if community == DEFAULT_CONTEXT else community
                sh("ip", "netns", "exec", self.ns, *v3_tool("snmpget", self.v3_users[0], context), "-t", "5",
                   "-r", "2", self.at, SYS_NAME)
            else:
                self.ask(community, SYS_NAME, at=self.at)


def v3_tool(tool_name, v3_user, context=""):
    """A net-snmp tool's command line as one v3 user, in `context`, numeric OIDs out."""
    user, auth, auth_pass, priv, priv_pass = v3_user
    level = ["-l", "authPriv", "-x", priv, "-X", priv_pass] if priv else ["-l", "authNoPriv"]
    return [tool_name, "-v3", "-u", user, "-a", auth, "-A", auth_pass, *level, "-n", context, "-On"]


class SnmpdSwitch(_Agent):
    """net-snmp's snmpd with switch_tables.py answering `subtrees`
    {subtree OID: table JSON} through pass_persist; no tables of the host."""

    def serve(self, community, name, subtrees, relay=False):
        serve = f"{sys.executable} -B {os.path.join(HERE, 'switch_tables.py')}"
        at = f"127.0.0.1:{AGENT_PORT}" if relay else f"{self.address}:161"
        lines = [f"agentAddress udp:{at}", f"rocommunity {community}", f"sysName {name}"]
        for n, (subtree, table) in enumerate(subtrees.items()):
            path = os.path.join(self.work, f"table{n}.json")
            with open(path, "w") as f:
                json.dump(table, f)
            lines.append(f"pass_persist .{subtree} {serve} {path}")
        with open(os.path.join(self.work, "snmpd.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.lab.spawn(["snmpd", "-f", "-C", "-c", os.path.join(self.work, "snmpd.conf"), "-Lf",
                        os.path.join(self.work, "log"), "-I", "-ifTable,-ifXTable,-interfaces"], netns=self.ns,
                       env=dict(os.environ, SNMP_PERSISTENT_DIR=self.work, MIBS=""), stdout=subprocess.DEVNULL)
        self._wait_listening(at)
        if relay:
            self._start_relay(0.0)
        return self


def snmpd_table(mib):
    """A Mib's records as switch_tables.py's JSON (pass_persist type names)."""
    kinds = {"2": "integer", "4": "string", "66": "gauge", "64": "ipaddress"}
    table = {}
    for oid, (tag, value) in mib.rows.items():
        if tag == "4x":
            table[".".join(map(str, oid))] = ["octet", " ".join(value[i:i + 2] for i in range(0, len(value), 2))]
        else:
            table[".".join(map(str, oid))] = [kinds[tag], value]
    return table


class OrderedAgent(_Agent):
    """ordered_agent.py serving a Mib's rows, with one row out of its place
    (`out_of_place` follows the row `after` in the agent's order) or with
    `jumps` {row: the row GETNEXT answers from it}; answers longer than
    `max_message` bytes become tooBig."""

    def serve(self, community, mib, out_of_place=None, after=None, jumps=None, max_message=None):
        rows = [[".".join(map(str, oid)), *_ordered_value(tag, value)] for oid, (tag, value) in sorted(mib.rows.items())]
        if out_of_place:
            moved = next(r for r in rows if r[0] == out_of_place)
            rows.remove(moved)
            rows.insert(next(i for i, r in enumerate(rows) if r[0] == after) + 1, moved)
        path = os.path.join(self.work, "rows.json")
        with open(path, "w") as f:
            json.dump({"rows": rows, "jumps": jumps or {}, "maxMessage": max_message}, f)
        p = self.lab.spawn([DEBIAN_PYTHON, "-B", os.path.join(HERE, "ordered_agent.py"), self.address, community,
                            path], netns=self.ns, stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the ordered agent did not start")
        return self


def _ordered_value(tag, value):
    return {"2": ("integer", value), "4": ("string", value), "4x": ("octets", value), "66": ("gauge", value)}[tag]


class HostileAgent(_Agent):
    """hostile_agent.py: answers any request late with endless 7,000-byte
    strings (a fake switch an attacker plants on the network)."""

    def serve(self, delay, size=7000, per_answer=8):
        p = self.lab.spawn([DEBIAN_PYTHON, "-B", os.path.join(HERE, "hostile_agent.py"), self.address, str(delay),
                            str(size), str(per_answer)], netns=self.ns, stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the hostile agent did not start")
        return self


# ---------------------------------------------------------------- checking

def port(address, name, at, shared=False, vlan=None, behind=None, same=None):
    """A camera's entry in /api/ports as the contract words it."""
    entry = {"switch": address, "name": name, "port": at, "shared": shared}
    if vlan is not None:
        entry["vlan"] = vlan
    if behind is not None:
        entry["behind"] = behind
    if same is not None:
        entry["sameMacAs"] = sorted(same)
        entry["shared"] = True
    return entry


def tool(*args, timeout=30):
    """A net-snmp tool, run where the test runs (the site); its output and
    complaints together, and its exit code."""
    p = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=dict(os.environ, MIBS=""))
    return p.returncode, p.stdout + p.stderr


class Verdicts:
    """Every case of a table checked and named, then one failure naming all
    that failed: a run shows which behaviours hold, not just the first miss."""

    def __init__(self, title):
        self.title, self.failed = title, []

    def check(self, name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {self.title}: {name}" + ("" if ok else f"\n     {detail}"), flush=True)
        if not ok:
            self.failed.append(name)

    def expect_equal(self, name, got, want):
        self.check(name, got == want,
                   f"got {json.dumps(got, ensure_ascii=False)}\n     want {json.dumps(want, ensure_ascii=False)}")

    def expect_port(self, name, got, want):
        """A camera's entry: where it is (switch, name, port, shared), and
        apart from that what it carries besides (vlan, behind, sameMacAs),
        so a run tells a wrong port from a missing detail."""
        place = ("switch", "name", "port", "shared")
        if want is None or got is None:
            self.expect_equal(name, got, want)
            return
        self.expect_equal(name, {k: got.get(k) for k in place}, {k: want.get(k) for k in place})
        extra = {k: v for k, v in want.items() if k not in place}
        if extra or set(got) - set(place):
            self.expect_equal(f"{name}, with {', '.join(extra) or 'nothing else'}",
                              {k: v for k, v in got.items() if k not in place}, extra)

    def done(self):
        if self.failed:
            raise AssertionError(f"{len(self.failed)} case(s) of {self.title} failed: " + "; ".join(self.failed))


def check_tools(verdicts, checks):
    """The simulated switches on their own, read with net-snmp's tools: rows
    of (what the vendor does, command, text that must show, text that must not)."""
    before = len(verdicts.failed)
    for what, command, shows, hides in checks:
        rc, out = tool(*command)
        ok = all(s in out for s in shows) and not any(h in out for h in hides)
        verdicts.check(f"simulator: {what}", ok, f"{' '.join(command)} (exit {rc}):\n{out.strip()[:800]}")
    if len(verdicts.failed) > before:
        raise AssertionError("a simulated switch does not answer as the vendor's does: "
                             + "; ".join(verdicts.failed[before:]))


def problems_by_switch(answer):
    found = {}
    for p in answer["problems"]:
        found.setdefault(p["switch"], []).append(p["message"])
    return found


def check_problems(verdicts, answer, expected):
    """expected {switch address: [substrings, one per problem line]}: each
    switch has exactly as many lines, each holding its substrings."""
    got = problems_by_switch(answer)
    for address in sorted(set(expected) | set(got)):
        lines, wanted = got.get(address, []), expected.get(address, [])
        ok = len(lines) == len(wanted) and all(
            any(all(s in line for s in want) for line in lines) for want in wanted)
        verdicts.check(f"problems of {address}", ok, f"got {lines}\n     want lines holding {wanted}")
