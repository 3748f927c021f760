"""End to end: a service without any ICMP access (an unprivileged user, no
ping group) reports the refusal in `problem` and changes no device."""
import time

from netlab import REFUSED, Bench, Service, main, start, state, sysctl, wait_until

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"]


def test():
    sysctl(None, "net.ipv4.ping_group_range", "1 0")
    with Bench(2) as bench, Service(prefix=NOBODY):
        cams = [bench.address(1), bench.address(2)]
        start({"mode": "list", "ips": cams, "method": "icmp", "port": 0})
        s = wait_until(lambda s: s["ready"], 10, "the first discovery pass")
        assert s["problem"] == REFUSED, s["problem"]
        for d in s["devices"]:
            assert d["state"] == "unknown" and d["checked"] and d["last"] == 0, d
        time.sleep(1.5)
        s = state()
        assert s["events"] == [] and all(d["state"] == "unknown" for d in s["devices"]), s
        assert s["running"] and s["lastRound"] > 0


if __name__ == "__main__":
    main(test)
