"""End to end: 512 cameras that answer every echo after 1 ms, watched over
a raw ICMP socket (ping sockets refused, as for a site PC run as root) for
about 10,000 probes: not one answered echo may count as a miss. A miss shows
as a device whose `last` is not the round's time. The cameras' responder
reports its slowest answer; only an answer later than the probe time-out
could be a true miss, and then the run proves nothing and is skipped."""
import time

from netlab import EchoPeer, Scale, Service, main, skip, start, state, stop, sysctl, wait_until

ROUNDS = 20


def test():
    sysctl(None, "net.ipv4.ping_group_range", "1 0")
    with Scale(512, listening=False) as lab:
        peer = EchoPeer(lab, answer=True)
        with Service():
            start({"mode": "list", "ips": lab.addresses, "method": "icmp", "port": 0})
            s = wait_until(lambda s: s["lastRound"] > 0 and all(d["state"] == "online" for d in s["devices"]), 30,
                           "every camera online")
            last, rounds, missed = s["lastRound"], 0, {}
            deadline = time.monotonic() + ROUNDS * 5
            while rounds < ROUNDS and time.monotonic() < deadline:
                time.sleep(0.1)
                s = state()
                if s["lastRound"] == last:
                    continue
                last, rounds = s["lastRound"], rounds + 1
                for d in s["devices"]:
                    if d["last"] != last:
                        missed[d["ip"]] = missed.get(d["ip"], 0) + 1
            stop()
        counts = peer.finish()
        assert rounds == ROUNDS, f"only {rounds} watch rounds seen"
        assert counts["answered"] == counts["seen"], counts
        if counts["slowest_ms"] >= 600:
            skip(f"the responder answered as late as {counts['slowest_ms']} ms: the machine is too loaded to tell")
        assert not missed, f"answered echoes counted as misses: {missed}"
        assert s["events"] == [] and all(d["state"] == "online" for d in s["devices"]), s["events"]


if __name__ == "__main__":
    main(test)
