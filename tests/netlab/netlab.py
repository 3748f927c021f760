"""A simulated camera network for the engine's end-to-end tests.

Runs inside tests/sandbox.sh: the sandbox's own fresh network namespace is
the "site" where the service and the test client run; this module adds the
cameras. Two topologies:

- Bench: a handful of cameras, each a namespace with a veth whose other end
  sits in a bridge of the site. pull(n) / plug(n) take that link down / up.
- Scale: up to 512 camera addresses as /32s in one "cams" namespace routed
  from the site; pull / plug add / remove an address in an nftables set that
  drops its packets, and refuse() makes its port 554 answer with a reset.

Everything is torn down on exit (context manager), even after a failure; the
sandbox's end frees whatever is left anyway.
"""
import ipaddress
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import service as e2e_service  # noqa: E402  (the black-box tests' service and HTTP helpers)
from service import BINARY, get_json, post_json, request  # noqa: E402

REFUSED = "电脑没能用常用办法查。请点“换个查法”"


def require_lab():
    """Skips (exit 77) unless inside the sandbox with ip and nft at hand."""
    if os.environ.get("VANTOOR_IN_SANDBOX") != "1":
        skip("run through tests/sandbox.sh (ctest does)")
    for tool in ("ip", "nft"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (scripts/setup.sh installs it)")
    if not os.path.exists(BINARY):
        skip(f"no service binary at {BINARY}")


def skip(why):
    print(f"skipped: {why}", file=sys.stderr)
    sys.exit(77)


def sh(*args, input=None, check=True):
    """Runs one command; a failure raises with the command's own complaint."""
    p = subprocess.run(args, input=input, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({p.returncode}): {p.stderr.strip() or p.stdout.strip()}")
    return p.stdout


def ip_batch(lines, netns=None):
    """Many ip commands in one process: quick, and one error names its line."""
    prefix = ["ip", "-n", netns] if netns else ["ip"]
    sh(*prefix, "-batch", "-", input="\n".join(lines) + "\n")


def sysctl(netns, key, value):
    path = "/proc/sys/" + key.replace(".", "/")
    if netns:
        sh("ip", "netns", "exec", netns, "sh", "-c", f"echo '{value}' > {path}")
    else:
        with open(path, "w") as f:
            f.write(value)


def mac_of(link, netns=None):
    """The MAC address of a link (in the site, or in a namespace), as six numbers."""
    prefix = ["ip", "-n", netns] if netns else ["ip"]
    text = json.loads(sh(*prefix, "-j", "link", "show", link))[0]["address"]
    return [int(part, 16) for part in text.split(":")]


class Lab:
    """Processes and namespaces to clean up, newest first."""

    def __init__(self):
        self._procs = []
        self._netns = []
        self._links = []

    def spawn(self, args, netns=None, **kw):
        cmd = (["ip", "netns", "exec", netns] if netns else []) + list(args)
        p = subprocess.Popen(cmd, **kw)
        self._procs.append(p)
        return p

    def add_netns(self, name):
        sh("ip", "netns", "add", name)
        self._netns.append(name)
        ip_batch(["link set lo up"], netns=name)

    def listen(self, netns, addresses=("0.0.0.0",), port=554):
        """A fake camera service: accepts and closes, backlog 4096."""
        p = self.spawn([sys.executable, "-B", os.path.join(HERE, "listener.py"), str(port), *addresses],
                       netns=netns, stdout=subprocess.PIPE)
        if p.stdout.readline().strip() != b"listening":
            raise RuntimeError(f"listener in {netns} did not start")
        return p

    def close(self):
        # Processes first: they outlive `ip netns del`.
        for p in reversed(self._procs):
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for link in reversed(self._links):
            sh("ip", "link", "del", link, check=False)
        for name in reversed(self._netns):
            sh("ip", "netns", "del", name, check=False)
        self._procs, self._netns, self._links = [], [], []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Bench(Lab):
    """Cameras 1..count at 192.168.77.(10+n), each behind its own cable."""

    SUBNET = "192.168.77"

    def __init__(self, count, listening=()):
        super().__init__()
        self.count = count
        try:
            ip_batch([
                "link add vlbr0 type bridge",
                f"addr add {self.SUBNET}.1/24 dev vlbr0",
                "link set vlbr0 up",
            ])
            self._links.append("vlbr0")
            for n in range(1, count + 1):
                ns = f"cam{n}"
                self.add_netns(ns)
                ip_batch([
                    f"link add {self.cable(n)} type veth peer name eth0 netns {ns}",
                    f"link set {self.cable(n)} master vlbr0",
                    f"link set {self.cable(n)} up",
                ])
                self._links.append(self.cable(n))
                ip_batch([f"addr add {self.address(n)}/24 dev eth0", "link set eth0 up"], netns=ns)
                if n in listening:
                    self.listen(ns)
        except Exception:
            self.close()
            raise

    def address(self, n):
        return f"{self.SUBNET}.{10 + n}"

    def cameras(self):
        """Every camera's address and MAC address (bytes), by its number;
        and the site's own MAC on the bridge, which the switches learn too."""
        numbers = range(1, self.count + 1)
        return ({n: self.address(n) for n in numbers}, {n: mac_of("eth0", f"cam{n}") for n in numbers},
                mac_of("vlbr0"))

    @staticmethod
    def cable(n):
        return f"vlcab{n}"

    def pull(self, *cams):
        ip_batch([f"link set {self.cable(n)} down" for n in cams])

    def plug(self, *cams):
        ip_batch([f"link set {self.cable(n)} up" for n in cams])


class Scale(Lab):
    """`count` camera addresses from 10.77.0.1 in one namespace, one route."""

    def __init__(self, count, listening=True):
        super().__init__()
        base = int(ipaddress.IPv4Address("10.77.0.1"))
        self.addresses = [str(ipaddress.IPv4Address(base + i)) for i in range(count)]
        try:
            self.add_netns("cams")
            ip_batch([
                "link add vlcams type veth peer name eth0 netns cams",
                "addr add 172.20.0.1/30 dev vlcams",
                "link set vlcams up",
                # The whole test /16 goes to the cams end: an unused address
                # times out instead of failing at once.
                "route add 10.77.0.0/16 via 172.20.0.2",
            ])
            self._links.append("vlcams")
            ip_batch(["addr add 172.20.0.2/30 dev eth0", "link set eth0 up"]
                     + [f"addr add {a}/32 dev eth0" for a in self.addresses], netns="cams")
            sh("ip", "netns", "exec", "cams", "nft", "-f", "-", input="""
table inet lab {
    set pulled { type ipv4_addr; }
    set refused { type ipv4_addr; }
    chain pre {
        type filter hook prerouting priority -300; policy accept;
        ip daddr @pulled drop
    }
    chain in {
        type filter hook input priority 0; policy accept;
        ip daddr @refused tcp flags syn reject with tcp reset
    }
}
""")
            if listening:
                self.listen("cams")
        except Exception:
            self.close()
            raise

    def _set(self, verb, name, addresses):
        if addresses:
            sh("ip", "netns", "exec", "cams", "nft", verb, "element", "inet", "lab", name,
               "{ " + ", ".join(addresses) + " }")

    def pull(self, *addresses):
        self._set("add", "pulled", addresses)

    def plug(self, *addresses):
        self._set("delete", "pulled", addresses)

    def refuse(self, *addresses):
        self._set("add", "refused", addresses)

    def cameras_on_cpu(self, cpu):
        """Where the network's receive work is done. By default a veth pair
        runs the receiving end's whole stack inside the sender's system
        call, so the cameras' echo replies and TCP handshakes are billed to
        the prober. Given a CPU, every packet the cameras receive is handed
        to that CPU (RPS), and their answers are taken in there too, as a
        network card's interrupt and a camera's own CPU would; None turns
        it back."""
        mask = format(1 << cpu, "x") if cpu is not None else "0"
        sh("ip", "netns", "exec", "cams", "sh", "-c", f"echo {mask} > /sys/class/net/eth0/queues/rx-0/rps_cpus")


class EchoPeer:
    """echo_peer.py in the "cams" namespace of a Scale: counts the echo
    requests the cameras receive and, with answer=True, answers them itself
    after 1 ms in place of the kernel."""

    def __init__(self, lab, answer):
        self.proc = lab.spawn([sys.executable, "-B", os.path.join(HERE, "echo_peer.py"),
                               "answer" if answer else "watch", "10.77."],
                              netns="cams", stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("echo peer did not start")

    def counts(self):
        """Requests seen, replies sent, slowest reply (ms), span of each round's burst (ms), so far."""
        self.proc.send_signal(signal.SIGUSR1)
        return json.loads(self.proc.stdout.readline())

    def finish(self):
        self.proc.send_signal(signal.SIGTERM)
        out = json.loads(self.proc.stdout.readline())
        self.proc.wait(timeout=10)
        return out


# ---------------------------------------------------------------- the service

class Service(e2e_service.Service):
    """The real binary, started in the site with its own data folder, open
    to a service run as nobody; ready once it has printed its two lines."""

    def __init__(self, prefix=(), data_dir=None):
        data_dir = data_dir or tempfile.mkdtemp(prefix="vantoor-netlab-")
        os.chmod(data_dir, 0o777)
        super().__init__(data_dir=data_dir, env=dict(os.environ, XDG_CONFIG_HOME=data_dir), prefix=prefix)
        self.started()


def state():
    status, value = get_json("/api/state")
    assert status == 200, (status, value)
    return value


def start(plan):
    status, value = post_json("/api/start", plan)
    assert (status, value) == (200, True), (status, value)


def stop():
    status, value = post_json("/api/stop", b"")
    assert (status, value) == (200, True), (status, value)


def wait_until(condition, timeout, what):
    """Polls the state like the page (but faster) until condition(state) holds."""
    deadline = time.monotonic() + timeout
    while True:
        s = state()
        if condition(s):
            return s
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}; state: {json.dumps(s, ensure_ascii=False)}")
        time.sleep(0.05)


def devices(s):
    return {d["ip"]: d for d in s["devices"] or []}


def warm_up(addresses, method="icmp", port=554, timeout=20):
    """Starts a session until every address is online (pays for ARP), then stops."""
    start({"mode": "list", "ips": list(addresses), "method": method, "port": port})
    wait_until(lambda s: s["ready"] and all(d["state"] == "online" for d in s["devices"]), timeout,
               "every camera online")
    stop()


def main(test):
    """Runs test() with a clear report; exit 0, 1, or 77 (skip)."""
    require_lab()
    try:
        test()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
    print("ok")
