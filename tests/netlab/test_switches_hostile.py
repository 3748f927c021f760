"""The port lookup through the real service beside switches that are slow
or hostile (simswitch.py, checked first with net-snmp's tools):

- a healthy switch with camera 1;
- a slow one (a busy Catalyst stack: every answer 2.5 s late) with camera 2;
- two hostile fake switches answering every request 1.3 s late, without
  end: INTEGERs in the bridge tables, 7,000-byte strings everywhere else
  (names, ARP, LLDP); and two answering the same at once.

The healthy switch's port shows within its own budget while the others are
still read; the slow switch is still read; the service's memory stays
bounded during the lookup and is given back after it (VmHWM / VmRSS)."""
import time

from netlab import Bench, Service, mac_of, main, post_json, start
from simswitch import (IF_NAME, LEARNED, HostileAgent, Mib, SimSwitch, Verdicts, check_tools, port,
                       require_snmpsim, tool)
from switchlab import ports, require_snmpd

HEALTHY, SLOW = "192.168.77.2", "192.168.77.3"
HOSTILE_LATE = ["192.168.77.4", "192.168.77.5"]
HOSTILE_QUICK = ["192.168.77.6", "192.168.77.7"]
COMMUNITY = "crew-ro"
SLOW_ANSWER_S, HOSTILE_ANSWER_S, HOSTILE_VALUE_BYTES = 2.5, 1.3, 7000
HEALTHY_BUDGET_S = 20       # session start to the healthy switch's port on the page
LOOKUP_BOUND_S = 150        # a lookup that holds on longer than this is unbounded
PEAK_ABOVE_START_MIB = 48   # the lookup's own memory at its peak
KEPT_AFTER_MIB = 16         # what it may keep once it has ended


def plain_switch(lab, ns, address, name, cam_mac, cam_port, site, delay=0.0):
    sw = SimSwitch(lab, ns, address)
    names = {n: f"Gi1/0/{n}" for n in range(1, 25)}
    mib = Mib().system(name, "access switch").interfaces(names, sw.mac).bridge(sw.mac, {n: n for n in range(1, 25)})
    mib.fdb([(cam_mac, cam_port, LEARNED), (site, 24, LEARNED)])
    return sw.serve({COMMUNITY: mib}, delay=delay)


def memory_kib(pid):
    """VmRSS and VmHWM of a process, KiB."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def timed(command):
    t0 = time.monotonic()
    rc, out = tool(*command)
    return time.monotonic() - t0, rc, out


def test():
    require_snmpd()
    require_snmpsim()
    with Bench(2) as bench:
        cams = {n: bench.address(n) for n in (1, 2)}
        site = mac_of("vlbr0")
        plain_switch(bench, "swok", HEALTHY, "healthy", mac_of("eth0", "cam1"), 1, site)
        plain_switch(bench, "swslow", SLOW, "slow-stack", mac_of("eth0", "cam2"), 2, site, delay=SLOW_ANSWER_S)
        for n, address in enumerate(HOSTILE_LATE):
            HostileAgent(bench, f"swbad{n}", address).serve(HOSTILE_ANSWER_S, HOSTILE_VALUE_BYTES)
        for n, address in enumerate(HOSTILE_QUICK):
            HostileAgent(bench, f"swfast{n}", address).serve(0.0, HOSTILE_VALUE_BYTES)

        verdicts = Verdicts("hostile and slow switches")
        base = ["-v2c", "-c", COMMUNITY, "-On", "-t", "5", "-r", "0"]
        check_tools(verdicts, [
            ("hostile: GetNext of ifName answers a 7,000-byte string inside the column",
             ["snmpgetnext", *base, "-Ox", HOSTILE_LATE[0], IF_NAME], [f"{IF_NAME}.1 = Hex-STRING: EE EE"], []),
            ("hostile: a GetBulk deep in the column answers 8 rows further on, never the end",
             ["snmpbulkget", *base, "-Cn0", "-Cr50", HOSTILE_QUICK[0], f"{IF_NAME}.1.1.1.1.1.1"],
             [f"{IF_NAME}.1.1.1.1.1.9 = Hex-STRING: EE"], [f"{IF_NAME}.1.1.1.1.1.10 ", "endOfMibView"]),
            ("hostile: the bridge tables answer INTEGERs without end",
             ["snmpgetnext", *base, HOSTILE_QUICK[1], "1.3.6.1.2.1.17.4.3.1.2"],
             ["1.3.6.1.2.1.17.4.3.1.2.1 = INTEGER: 1"], []),
            ("slow: answers", ["snmpget", *base, SLOW, "1.3.6.1.2.1.1.5.0"], ["slow-stack"], []),
        ])
        seconds, _, _ = timed(["snmpget", *base, SLOW, "1.3.6.1.2.1.1.5.0"])
        verdicts.check(f"simulator: slow switch answers after {SLOW_ANSWER_S} s",
                       SLOW_ANSWER_S <= seconds < 2 * SLOW_ANSWER_S, f"{seconds:.2f} s")
        seconds, _, _ = timed(["snmpget", *base, HOSTILE_LATE[1], "1.3.6.1.2.1.1.5.0"])
        verdicts.check(f"simulator: hostile switch answers after {HOSTILE_ANSWER_S} s",
                       HOSTILE_ANSWER_S <= seconds < 3 * HOSTILE_ANSWER_S, f"{seconds:.2f} s")

        chosen = [{"address": a, "community": COMMUNITY} for a in [HEALTHY, SLOW] + HOSTILE_LATE + HOSTILE_QUICK]
        with Service() as service:
            pid = service.proc.pid
            assert post_json("/api/switches", {"switches": chosen}) == (200, {"switches": chosen})
            time.sleep(0.5)
            start_rss, start_hwm = memory_kib(pid)
            start({"mode": "list", "ips": list(cams.values()), "method": "icmp", "port": 0})
            t0 = time.monotonic()
            healthy_at, answer = None, ports()
            while not (answer["at"] > 0 and not answer["busy"]):
                if healthy_at is None and cams[1] in answer["ports"]:
                    healthy_at = time.monotonic() - t0
                if time.monotonic() - t0 > LOOKUP_BOUND_S:
                    break
                time.sleep(0.2)
                answer = ports()
            ended = time.monotonic() - t0
            lookup_ended = answer["at"] > 0 and not answer["busy"]
            if healthy_at is None and cams[1] in answer["ports"]:
                healthy_at = ended
            print(f"healthy port shown after {healthy_at} s; lookup ended: {lookup_ended} after {ended:.1f} s")
            time.sleep(1)
            end_rss, end_hwm = memory_kib(pid)
            print(f"service memory, MiB: at start {start_rss / 1024:.1f} (peak so far {start_hwm / 1024:.1f}), "
                  f"peak {end_hwm / 1024:.1f}, after {end_rss / 1024:.1f}")

            verdicts.check(f"the lookup ends within {LOOKUP_BOUND_S} s", lookup_ended, answer)
            verdicts.check(f"the healthy switch's port shows within {HEALTHY_BUDGET_S} s",
                           healthy_at is not None and healthy_at <= HEALTHY_BUDGET_S,
                           f"shown after {healthy_at} s")
            verdicts.expect_port("the healthy switch's port", answer["ports"].get(cams[1]),
                                  port(HEALTHY, "healthy", "Gi1/0/1"))
            verdicts.expect_port("the slow switch is still read", answer["ports"].get(cams[2]),
                                  port(SLOW, "slow-stack", "Gi1/0/2"))
            verdicts.check(f"memory at the lookup's peak within {PEAK_ABOVE_START_MIB} MiB of the start",
                           end_hwm - start_rss <= PEAK_ABOVE_START_MIB * 1024,
                           f"{(end_hwm - start_rss) / 1024:.1f} MiB above")
            verdicts.check(f"memory given back: within {KEPT_AFTER_MIB} MiB of the start after the lookup",
                           lookup_ended and end_rss - start_rss <= KEPT_AFTER_MIB * 1024,
                           f"{(end_rss - start_rss) / 1024:.1f} MiB above, lookup ended: {lookup_ended}")
            got = {p["switch"] for p in answer["problems"]}
            verdicts.check("no problem named for the healthy and the slow switch", not got & {HEALTHY, SLOW},
                           answer["problems"])
        verdicts.done()


if __name__ == "__main__":
    main(test)
