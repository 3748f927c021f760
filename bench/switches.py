"""Switch lookup benchmark on the simulated camera network (not a test).

512 cameras in the scale topology (one namespace behind a routed link), and
two simulated 48-port switches on a bridge of the site: each has 256 of the
cameras spread over ports 1-47 and the other switch's cameras on its
uplink, port 48. The site never resolves the cameras itself (they are
behind a router), so their MAC addresses are put in its neighbour table as
permanent entries, as a flat camera network would leave them there.

While a session watches the 512 by TCP it prints:
- the lookup's time (POST /api/ports until it is no longer busy), median
  and worst of ROUNDS, beside net-snmp's snmpbulkwalk reading the same
  columns of both switches at once (the simulated switches' own speed);
- the service's CPU while it only watches and while it looks up back to
  back, the CPU of one lookup, and the share of a core at the service's
  own pace (one lookup a minute, plus one after a pass that found cameras);
- the watch rounds' pace in both windows.
Run it with bench/switches.sh (inside the network sandbox, as root)."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netlab"))
from engine import LATE_ROUND_MS, cpu_seconds  # noqa: E402
from netlab import Scale, Service, get_json, ip_batch, post_json, require_lab, start, state, wait_until  # noqa: E402
from switchlab import (BASE_PORT_IFINDEX, IF_NAME, SYS_NAME, TP_FDB_PORT, TP_FDB_STATUS, Switch,  # noqa: E402
                       require_snmpd)

ROUNDS = int(os.environ.get("ROUNDS", "10"))
WINDOW_SECONDS = int(os.environ.get("WINDOW_SECONDS", "20"))
CAMERAS, PORTS = 512, 48
SWITCHES = [("192.168.77.2", "swa", "core-a"), ("192.168.77.3", "swb", "core-b")]
LOOKUP_PERIOD_S = 60


def camera_mac(i):
    return [0x02, 0x77, 0, 0, i >> 8, i & 0xFF]


def build(lab):
    """The bridge, the two switches and the cameras' neighbour entries."""
    ip_batch(["link add vlbr0 type bridge", "addr add 192.168.77.1/24 dev vlbr0", "link set vlbr0 up"])
    lab._links.append("vlbr0")
    half = CAMERAS // len(SWITCHES)
    home = {}
    for s, (address, ns, name) in enumerate(SWITCHES):
        ports = {p: [] for p in range(1, PORTS + 1)}
        for i in range(CAMERAS):
            if i // half == s:
                port = 1 + (i % half) % (PORTS - 1)
                home[lab.addresses[i]] = (address, f"Gi1/0/{port}")
            else:
                port = PORTS
            ports[port].append(camera_mac(i))
        Switch(lab, ns, address, "crew-ro", name, ports)
    ip_batch([f"neigh replace {a} lladdr {':'.join(f'{b:02x}' for b in camera_mac(i))} dev vlcams nud permanent"
              for i, a in enumerate(lab.addresses)])
    return home


def reference_walk():
    """snmpbulkwalk of the columns a lookup reads, both switches at once; seconds."""
    columns = [SYS_NAME, TP_FDB_PORT, TP_FDB_STATUS, BASE_PORT_IFINDEX, IF_NAME]
    t0 = time.monotonic()
    walks = [subprocess.Popen(["sh", "-c", " && ".join(
        f"snmpbulkwalk -v2c -c crew-ro -Cr25 -On -Oq -t 2 -r 1 {address} {oid}" for oid in columns)],
        stdout=subprocess.PIPE, env=dict(os.environ, MIBS="")) for address, _, _ in SWITCHES]
    lines = sum(len(w.communicate()[0].splitlines()) for w in walks)
    return time.monotonic() - t0, lines


def look_up(poll=0.01):
    """One lookup asked for as the page does; its seconds and answer."""
    before = get_json("/api/ports")[1]["at"]
    t0 = time.monotonic()
    status, answer = post_json("/api/ports", {})
    assert status == 200, answer
    while answer["busy"] or answer["at"] == before:
        time.sleep(poll)
        answer = get_json("/api/ports")[1]
    return time.monotonic() - t0, answer


def window(pid, lookups):
    """WINDOW_SECONDS of watching, looking up back to back when asked:
    CPU seconds, wall seconds, lookups done, watch periods seen."""
    s = state()
    last, periods, done = s["lastRound"], [], 0
    c0, t0 = cpu_seconds(pid), time.monotonic()
    while time.monotonic() - t0 < WINDOW_SECONDS:
        if lookups:
            look_up(poll=0.05)
            done += 1
        else:
            time.sleep(0.1)
        s = state()
        if s["lastRound"] != last:
            periods.append(s["lastRound"] - last)
            last = s["lastRound"]
    return cpu_seconds(pid) - c0, time.monotonic() - t0, done, periods


def pace(periods):
    late = sum(p >= LATE_ROUND_MS for p in periods)
    return f"{len(periods)} rounds seen, median period {statistics.median(periods):.0f} ms, " \
           f"worst {max(periods)} ms, {late} late (>= {LATE_ROUND_MS} ms)"


def main():
    require_lab()
    require_snmpd()
    with Scale(CAMERAS) as lab:
        home = build(lab)
        walked = [reference_walk() for _ in range(3)]
        with Service() as service:
            assert post_json("/api/switches", {"switches": [{"address": a, "community": "crew-ro"}
                                                            for a, _, _ in SWITCHES]})[0] == 200
            start({"mode": "list", "ips": lab.addresses, "method": "tcp", "port": 554})
            wait_until(lambda s: s["ready"] and s["lastRound"] > 0 and all(d["state"] == "online"
                                                                           for d in s["devices"]), 30, "all online")
            times = []
            for _ in range(ROUNDS):
                seconds, answer = look_up()
                times.append(seconds)
            assert answer["problems"] == [], answer["problems"]
            got = {ip: (p["switch"], p["port"]) for ip, p in answer["ports"].items()}
            assert got == home, f"{sum(got.get(ip) == where for ip, where in home.items())} of {CAMERAS} right"

            pid = service.proc.pid
            idle_cpu, idle_wall, _, idle_periods = window(pid, lookups=False)
            busy_cpu, busy_wall, done, busy_periods = window(pid, lookups=True)

        ref = statistics.median(t for t, _ in walked)
        watching = idle_cpu / idle_wall
        per_lookup = max(0.0, busy_cpu - watching * busy_wall) / done
        print(f"lookup of {len(SWITCHES)} switches x {PORTS} ports, {CAMERAS} cameras, while watching {CAMERAS} by TCP:")
        print(f"  lookup time over {ROUNDS}: median {statistics.median(times):.3f} s, worst {max(times):.3f} s"
              f"  (goal <= 2 s)")
        print(f"  reference, snmpbulkwalk of the same columns ({walked[0][1]} values): median {ref:.3f} s;"
              f" ratio {statistics.median(times) / ref:.2f}")
        print(f"  service CPU watching only: {100 * watching:.1f} % of a core; "
              f"with lookups back to back: {100 * busy_cpu / busy_wall:.1f} % ({done} lookups)")
        print(f"  CPU of one lookup: {1000 * per_lookup:.1f} ms; at the service's pace (one a minute) "
              f"{100 * per_lookup / LOOKUP_PERIOD_S:.2f} % of a core (goal < 5 %); back to back, the most "
              f"the page's button can ask, {100 * (busy_cpu / busy_wall - watching):.1f} %")
        print(f"  watch rounds, watching only:  {pace(idle_periods)}")
        print(f"  watch rounds, lookups beside: {pace(busy_periods)}")


if __name__ == "__main__":
    main()
