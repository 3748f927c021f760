"""Simulated managed switches on a Bench's bridge: each a network namespace
with one leg in the cameras' bridge (vlbr0) and net-snmp's snmpd inside,
serving a forwarding table the test builds from the cameras' real MAC
addresses (switch_tables.py answers snmpd's pass_persist requests)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from netlab import get_json, ip_batch, sh, skip

HERE = os.path.dirname(os.path.abspath(__file__))

SYS_NAME = "1.3.6.1.2.1.1.5.0"
BASE_PORT_IFINDEX = "1.3.6.1.2.1.17.1.4.1.2"
TP_FDB_PORT = "1.3.6.1.2.1.17.4.3.1.2"
TP_FDB_STATUS = "1.3.6.1.2.1.17.4.3.1.3"
Q_FDB_PORT = "1.3.6.1.2.1.17.7.1.2.2.1.2"
Q_FDB_STATUS = "1.3.6.1.2.1.17.7.1.2.2.1.3"
IF_DESCR = "1.3.6.1.2.1.2.2.1.2"
IF_NAME = "1.3.6.1.2.1.31.1.1.1.1"
LEARNED, SELF = 3, 4


def snmp(tool_name, community, address, oid, *extra):
    """A net-snmp tool's command line asking `address` once, numeric OIDs out."""
    return [tool_name, "-v2c", "-c", community, "-On", "-t", "1", "-r", "0", *extra, address, oid]


def ports():
    """The service's last port lookup (GET /api/ports), which must answer."""
    status, value = get_json("/api/ports")
    assert status == 200, (status, value)
    return value


def check_page(verdicts, rows, lines=()):
    """What the page in Chromium shows of the last lookup (page_ports.mjs):
    `rows` maps an address to the texts its device row's port cell holds
    (the jack as the crew writes it: the port name's last number), `lines`
    the texts the lookup section's lines hold, one each."""
    want = {"rows": rows, "lines": list(lines)}
    run = subprocess.run(["node", os.path.join(HERE, "page_ports.mjs"), json.dumps(want, ensure_ascii=False)],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        verdicts.check("page: read in Chromium", False, run.stderr[-3000:])
        return
    seen = json.loads(run.stdout.strip().splitlines()[-1])
    if "missing" in seen:
        print(f"page not checked: {seen['missing']}", flush=True)
        return
    for address, texts in rows.items():
        verdicts.check(f"page: {address}'s port cell shows {' / '.join(texts)}",
                       all(t in seen["rows"].get(address, "") for t in texts), seen["rows"].get(address))
    for text in lines:
        verdicts.check(f"page: the lookup section says {text}", any(text in line for line in seen["lines"]),
                       seen["lines"])
    verdicts.check("page: no errors on the page", not seen["pageProblems"], seen["pageProblems"])


def require_snmpd():
    if not shutil.which("snmpd"):
        skip("snmpd is not installed (scripts/setup.sh installs it)")


def found(address, name, port, shared, vlan=None):
    """A camera's entry in the lookup's answer; Q-BRIDGE entries carry their VLAN."""
    entry = {"switch": address, "name": name, "port": port, "shared": shared}
    if vlan is not None:
        entry["vlan"] = vlan
    return entry


def any_vlan_of(ports, address, vlans):
    """The answer with `address`'s "vlan" taken out, once it is one of
    `vlans`: a Q-BRIDGE switch here lists the camera in each of them."""
    entry = dict(ports.get(address) or {})
    vlan = entry.pop("vlan", None)
    assert vlan in vlans, f"{address}: vlan {vlan}, expected one of {vlans}"
    return {**ports, address: entry}


def index(mac, fdb=None):
    return ".".join(map(str, ([fdb] if fdb is not None else []) + mac))


def attach(lab, ns, address):
    """A namespace with one leg in the cameras' bridge, holding `address`."""
    lab.add_netns(ns)
    link = f"vlsw{ns}"
    ip_batch([f"link add {link} type veth peer name eth0 netns {ns}", f"link set {link} master vlbr0",
              f"link set {link} up"])
    lab._links.append(link)
    ip_batch([f"addr add {address}/24 dev eth0", "link set eth0 up"], netns=ns)


class Switch:
    """One simulated switch: `ports` maps a port number to the MACs learned
    on it. bridge=True serves BRIDGE-MIB's table, else only Q-BRIDGE-MIB's
    (each MAC in every VLAN of `vlans`). names: "ifName" or "ifDescr".
    With v3_users [(user, auth, auth password, priv or None, priv password)]
    the switch speaks SNMPv3 to them too; with community None, to them alone."""

    def __init__(self, lab, ns, address, community, name, ports, bridge=True, vlans=(1,), names="ifName",
                 not_learned=(), v3_users=()):
        self.address = address
        work = tempfile.mkdtemp(prefix=f"switch-{ns}-")
        bridge_table, name_table = {}, {}
        for port, macs in ports.items():
            bridge_table[f"{BASE_PORT_IFINDEX}.{port}"] = ["integer", 100 + port]
            name_table[f"{IF_NAME if names == 'ifName' else IF_DESCR}.{100 + port}"] = [
                "string", f"Gi1/0/{port}" if names == "ifName" else f"Port {port}"]
            for mac in macs:
                self._entry(bridge_table, bridge, vlans, mac, port, LEARNED)
        for mac, port in not_learned:
            self._entry(bridge_table, bridge, vlans, mac, port, SELF)
        tables = {"bridge": bridge_table, "names": name_table}
        for part, table in tables.items():
            with open(os.path.join(work, part + ".json"), "w") as f:
                json.dump(table, f)
        serve = f"{sys.executable} -B {os.path.join(HERE, 'switch_tables.py')}"
        with open(os.path.join(work, "snmpd.conf"), "w") as f:
            f.write(f"agentAddress udp:{address}:161\n{snmpd_access(community, v3_users)}sysName {name}\n"
                    f"pass_persist .1.3.6.1.2.1.17 {serve} {work}/bridge.json\n"
                    f"pass_persist .{IF_NAME if names == 'ifName' else IF_DESCR} {serve} {work}/names.json\n")
        attach(lab, ns, address)
        self.lab, self.ns, self.work = lab, ns, work
        # Apart from the configuration: snmpd writes its state there on the way out.
        self.state = os.path.join(work, "state")
        os.mkdir(self.state)
        self._start()

    def _start(self):
        # Without the host's own interface tables: the switch's names are the
        # only ones served.
        self.proc = self.lab.spawn(["snmpd", "-f", "-C", "-c", os.path.join(self.work, "snmpd.conf"), "-Lf",
                                    os.path.join(self.work, "log"), "-I", "-ifTable,-ifXTable,-interfaces"],
                                   netns=self.ns, env=dict(os.environ, SNMP_PERSISTENT_DIR=self.state, MIBS=""),
                                   stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while f"{self.address}:161" not in sh("ip", "netns", "exec", self.ns, "ss", "-lun"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"snmpd in {self.ns} did not start")
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def restart(self):
        """The switch restarts: with -C its agent keeps nothing, so it comes
        back with a new SNMPv3 engine ID and its clock from zero."""
        self.stop()
        self._start()

    @staticmethod
    def _entry(table, bridge, vlans, mac, port, status):
        if bridge:
            table[f"{TP_FDB_PORT}.{index(mac)}"] = ["integer", port]
            table[f"{TP_FDB_STATUS}.{index(mac)}"] = ["integer", status]
        else:
            for vlan in vlans:
                table[f"{Q_FDB_PORT}.{index(mac, vlan)}"] = ["integer", port]
                table[f"{Q_FDB_STATUS}.{index(mac, vlan)}"] = ["integer", status]


def snmpd_access(community, v3_users):
    """snmpd.conf's lines granting reads: the community (if any) and v3
    users made by createUser (each at its level, authPriv with a privacy
    protocol)."""
    lines = f"rocommunity {community}\n" if community else ""
    for user, auth, auth_pass, priv, priv_pass in v3_users:
        lines += f'createUser {user} {auth} "{auth_pass}"' + (f' {priv} "{priv_pass}"' if priv else "") + "\n"
        lines += f"rouser {user} {'priv' if priv else 'auth'}\n"
    return lines


class Garbler:
    """An "agent" that answers every request with bytes no SNMP reader may
    trust: the request cut short, its lengths made huge, or noise."""

    def __init__(self, lab, ns, address):
        self.address = address
        attach(lab, ns, address)
        code = (
            "import os, socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            f"s.bind(('{address}', 161))\n"
            "print('ready', flush=True)\n"
            "n = 0\n"
            "while True:\n"
            "    data, peer = s.recvfrom(65535)\n"
            "    n += 1\n"
            "    bad = [data[: len(data) // 2], b'\\x30\\x84\\xff\\xff\\xff\\xff' + data[2:], os.urandom(64),\n"
            "           data.replace(b'\\xa0', b'\\xa2').replace(b'\\x05\\x00', b'\\x30\\x80')]\n"
            "    s.sendto(bad[n % len(bad)], peer)\n")
        p = lab.spawn([sys.executable, "-B", "-c", code], netns=ns, stdout=subprocess.PIPE)
        if p.stdout.readline().strip() != b"ready":
            raise RuntimeError("the garbling agent did not start")
