"""Switch lookup benchmark on the simulated camera network (not a test).

512 cameras in the scale topology (one namespace behind a routed link), and
one simulated 48-port switch stack on a bridge of the site holding 5,000
MACs: the cameras on ports 1-47 and an office network's 4,488 behind its
uplink, port 48 (net-snmp's snmpd answering from pass_persist tables). The
site never resolves the cameras itself (they are behind a router), so
their MAC addresses are put in its neighbour table as permanent entries,
as a flat camera network would leave them there. A relay in the switch's
namespace counts the requests it receives: what a lookup costs the switch.

While a session watches the 512 by TCP it prints:
- the session's first lookup (a full walk) and the lookups the page asks
  for ("查交换机口", full walks too), beside net-snmp's snmpbulkwalk of the
  same columns in the same run: time, requests and the ratio (goal <= 1.2);
- the repeat lookup the service starts by itself a minute later (it asks
  only about the session's cameras): requests and time (goals <= 30, <= 0.5 s);
- the service's CPU while it only watches and while it looks up back to
  back, the CPU of one lookup, and the watch rounds' pace in both windows.
Run it with bench/switches.sh (inside the network sandbox, as root)."""
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netlab"))
from engine import LATE_ROUND_MS, cpu_seconds  # noqa: E402
from netlab import Scale, Service, get_json, ip_batch, post_json, require_lab, start, state, wait_until  # noqa: E402
from simswitch import (BASE_PORT_IFINDEX, IF_NAME, IF_PHYS_ADDRESS, LEARNED, LLDP_REM, NET_TO_MEDIA_PHYS,  # noqa: E402
                       Q_FDB_PORT, SELF, SYS_NAME, TP_FDB_PORT, TP_FDB_STATUS, Mib, SnmpdSwitch, snmpd_table)
from switchlab import require_snmpd  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
WINDOW_SECONDS = int(os.environ.get("WINDOW_SECONDS", "20"))
REPEAT_WAIT_S = int(os.environ.get("REPEAT_WAIT_S", "90"))  # the service's own lookups come once a minute
CAMERAS, OFFICE, PORTS = 512, 4488, 48
SWITCH, NAME = "192.168.77.2", "stack-1"
LOOKUP_PERIOD_S = 60
REFERENCE_REPETITIONS = 25


def camera_mac(i):
    return [0x02, 0x77, 0, 0, i >> 8, i & 0xFF]


def office_mac(i):
    return [0x00, 0x1b, 0x21, 0x40, i >> 8, i & 0xFF]


def build(lab):
    """The bridge, the switch and the cameras' neighbour entries; where each
    camera is, and the switch."""
    ip_batch(["link add vlbr0 type bridge", "addr add 192.168.77.1/24 dev vlbr0", "link set vlbr0 up"])
    lab._links.append("vlbr0")
    sw = SnmpdSwitch(lab, "swstack", SWITCH)
    names = {n: f"Gi1/0/{n}" for n in range(1, PORTS + 1)}
    home, entries = {}, [(sw.mac, 0, SELF)]
    for i in range(CAMERAS):
        p = 1 + i % (PORTS - 1)
        home[lab.addresses[i]] = (SWITCH, f"Gi1/0/{p}")
        entries.append((camera_mac(i), p, LEARNED))
    entries += [(office_mac(i), PORTS, LEARNED) for i in range(OFFICE)]
    bridge = Mib().bridge(sw.mac, {n: n for n in range(1, PORTS + 1)}).fdb(entries)
    interfaces = Mib().interfaces(names, sw.mac)
    if_table = {o: v for o, v in snmpd_table(interfaces).items() if not o.startswith(IF_NAME)}
    if_x_table = {o: v for o, v in snmpd_table(interfaces).items() if o.startswith(IF_NAME)}
    sw.serve("crew-ro", NAME, {"1.3.6.1.2.1.17": snmpd_table(bridge), "1.3.6.1.2.1.2.2": if_table,
                                "1.3.6.1.2.1.31.1.1": if_x_table}, relay=True)
    ip_batch([f"neigh replace {a} lladdr {':'.join(f'{b:02x}' for b in camera_mac(i))} dev vlcams nud permanent"
              for i, a in enumerate(lab.addresses)])
    return sw, home


def reference_walk(sw):
    """snmpbulkwalk of the columns a full lookup reads, one after another;
    seconds, values and the requests the switch saw."""
    columns = [SYS_NAME, Q_FDB_PORT, TP_FDB_PORT, TP_FDB_STATUS, BASE_PORT_IFINDEX, IF_NAME, IF_PHYS_ADDRESS,
               NET_TO_MEDIA_PHYS, LLDP_REM]
    before = sw.requests()["requests"]
    t0 = time.monotonic()
    walk = subprocess.run(["sh", "-c", " && ".join(
        f"snmpbulkwalk -v2c -c crew-ro -Cr{REFERENCE_REPETITIONS} -On -Oq -t 2 -r 1 {SWITCH} {oid}"
        for oid in columns)], capture_output=True, text=True, env=dict(os.environ, MIBS=""))
    seconds = time.monotonic() - t0
    assert walk.returncode == 0, walk.stderr
    return seconds, len(walk.stdout.splitlines()), sw.requests()["requests"] - before


def settle(before, poll=0.005):
    """Waits for the lookup after `before` to end; the answer and when."""
    while True:
        answer = get_json("/api/ports")[1]
        if answer["at"] != before and not answer["busy"]:
            return answer, time.monotonic()
        time.sleep(poll)


def asked_lookup(sw):
    """One full lookup asked for as the page does: seconds, requests, answer."""
    before = get_json("/api/ports")[1]["at"]
    count = sw.requests()["requests"]
    t0 = time.monotonic()
    status, answer = post_json("/api/ports", {})
    assert status == 200, answer
    answer, t1 = settle(before)
    return t1 - t0, sw.requests()["requests"] - count, answer


def placed(answer, home):
    got = {ip: (p["switch"], p["port"]) for ip, p in answer["ports"].items()}
    assert got == home, f"{sum(got.get(ip) == where for ip, where in home.items())} of {CAMERAS} right"
    assert answer["problems"] == [], answer["problems"]


def window(pid, lookups):
    """WINDOW_SECONDS of watching, looking up back to back when asked:
    CPU seconds, wall seconds, lookups done, watch periods seen. The rounds
    are sampled on a thread of their own every 0.1 s, so that a lookup in
    progress does not hide the rounds that end meanwhile."""
    periods, stop = [], threading.Event()

    def sample():
        last = state()["lastRound"]
        while not stop.wait(0.1):
            now = state()["lastRound"]
            if now != last:
                periods.append(now - last)
                last = now

    sampler = threading.Thread(target=sample)
    done = 0
    c0, t0 = cpu_seconds(pid), time.monotonic()
    sampler.start()
    try:
        while time.monotonic() - t0 < WINDOW_SECONDS:
            if lookups:
                before = get_json("/api/ports")[1]["at"]
                post_json("/api/ports", {})
                settle(before, poll=0.05)
                done += 1
            else:
                time.sleep(0.1)
    finally:
        stop.set()
        sampler.join()
    return cpu_seconds(pid) - c0, time.monotonic() - t0, done, periods


def pace(periods):
    if not periods:
        return "no rounds seen"
    late = sum(p >= LATE_ROUND_MS for p in periods)
    return f"{len(periods)} rounds seen, median period {statistics.median(periods):.0f} ms, " \
           f"worst {max(periods)} ms, {late} late (>= {LATE_ROUND_MS} ms)"


def main():
    require_lab()
    require_snmpd()
    with Scale(CAMERAS) as lab:
        sw, home = build(lab)
        walked = [reference_walk(sw)]
        with Service() as service:
            pid = service.proc.pid
            assert post_json("/api/switches", {"switches": [{"address": SWITCH, "community": "crew-ro"}]})[0] == 200
            count = sw.requests()["requests"]
            start({"mode": "list", "ips": lab.addresses, "method": "tcp", "port": 554})
            # The session's first lookup: from its first request to its answer.
            first, first_end = settle(0)
            seen = sw.requests()
            first_requests = seen["requests"] - count
            first_time = first_end - seen["times"][count]
            placed(first, home)
            wait_until(lambda s: s["ready"] and all(d["state"] == "online" for d in s["devices"]), 30, "all online")

            # The service's own next lookup, asked by no one.
            before, count = first["at"], seen["requests"]
            deadline = time.monotonic() + REPEAT_WAIT_S
            repeat = None
            while time.monotonic() < deadline:
                answer = get_json("/api/ports")[1]
                if answer["at"] != before and not answer["busy"]:
                    seen = sw.requests()
                    repeat = (seen["requests"] - count, time.monotonic() - seen["times"][count], answer)
                    break
                time.sleep(0.005)
            if repeat:
                placed(repeat[2], home)

            # The reference and the page's lookups take turns: the machine's
            # load weighs on both alike.
            asked = []
            for _ in range(ROUNDS):
                walked.append(reference_walk(sw))
                asked.append(asked_lookup(sw))
            placed(asked[-1][2], home)
            idle_cpu, idle_wall, _, idle_periods = window(pid, lookups=False)
            busy_cpu, busy_wall, done, busy_periods = window(pid, lookups=True)

        ref = statistics.median(t for t, _, _ in walked)
        asked_time = statistics.median(t for t, _, _ in asked)
        pair_ratio = statistics.median(a[0] / w[0] for a, w in zip(asked, walked[1:]))
        watching = idle_cpu / idle_wall
        per_lookup = max(0.0, busy_cpu - watching * busy_wall) / max(done, 1)
        print(f"one switch stack of {PORTS} ports holding {CAMERAS + OFFICE + 1} MACs, {CAMERAS} cameras among them, "
              f"while watching {CAMERAS} by TCP:")
        print(f"  reference, snmpbulkwalk -Cr{REFERENCE_REPETITIONS} of the same columns ({walked[0][1]} values), "
              f"over {len(walked)}: median {ref:.3f} s, {walked[0][2]} requests")
        print(f"  first lookup of the session: {first_time:.3f} s, {first_requests} requests; "
              f"ratio {first_time / ref:.2f} (goal <= 1.2)")
        print(f"  lookups asked for (full), over {ROUNDS}: median {asked_time:.3f} s, worst "
              f"{max(t for t, _, _ in asked):.3f} s, {statistics.median(r for _, r, _ in asked):.0f} requests; "
              f"ratio to the walk just before each, median {pair_ratio:.2f}")
        if repeat:
            print(f"  repeat lookup (the service's own): {repeat[0]} requests to the switch (goal <= 30), "
                  f"{repeat[1]:.3f} s (goal <= 0.5 s)")
        else:
            print(f"  repeat lookup: none came within {REPEAT_WAIT_S} s")
        print(f"  service CPU watching only: {100 * watching:.1f} % of a core; "
              f"with lookups back to back: {100 * busy_cpu / busy_wall:.1f} % ({done} lookups)")
        print(f"  CPU of one full lookup: {1000 * per_lookup:.1f} ms; at one a minute "
              f"{100 * per_lookup / LOOKUP_PERIOD_S:.2f} % of a core")
        print(f"  watch rounds, watching only:  {pace(idle_periods)}")
        print(f"  watch rounds, lookups beside: {pace(busy_periods)}")


if __name__ == "__main__":
    main()
