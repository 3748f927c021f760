"""End to end on a bench of camera namespaces, ICMP as root: discovery,
one pulled cable gives exactly one "down" event, plugging it back gives
"up", two cables pulled together are one event."""
import time

from netlab import Bench, Service, devices, main, start, state, wait_until

SILENT = ["192.168.77.50", "192.168.77.51"]


def test():
    with Bench(4) as bench, Service():
        cams = [bench.address(n) for n in range(1, 5)]
        start({"mode": "list", "ips": cams + SILENT, "method": "icmp", "port": 0})
        s = wait_until(lambda s: s["ready"], 10, "the first discovery pass")
        d = devices(s)
        for ip in cams:
            assert d[ip]["state"] == "online" and d[ip]["checked"] and d[ip]["last"] > 0, d[ip]
        for ip in SILENT:
            assert d[ip]["state"] == "unknown" and d[ip]["checked"] and d[ip]["last"] == 0, d[ip]
        assert s["problem"] == "", s["problem"]
        wait_until(lambda s: s["lastRound"] > 0, 5, "a watch round")

        # One cable: one "down" event after two missed rounds, and no more.
        pulled_at = time.time()
        bench.pull(2)
        s = wait_until(lambda s: s["events"], 6, "the down event")
        latency = s["events"][0]["at"] / 1000 - pulled_at
        assert s["events"][0]["kind"] == "down" and s["events"][0]["ips"] == [cams[1]], s["events"]
        assert 0.9 < latency < 3.5, f"down after {latency:.2f} s"
        assert devices(s)[cams[1]]["state"] == "offline"
        time.sleep(3)
        s = state()
        assert len(s["events"]) == 1, s["events"]
        assert [d["state"] for d in s["devices"][:4]] == ["online", "offline", "online", "online"]

        # Plugged back: "up", and `last` is that round's time.
        bench.plug(2)
        s = wait_until(lambda s: len(s["events"]) == 2, 5, "the up event")
        up = s["events"][1]
        assert up["kind"] == "up" and up["ips"] == [cams[1]] and up["id"] == s["events"][0]["id"] + 1, up
        assert devices(s)[cams[1]]["last"] >= up["at"]

        # Two cables pulled together: one event naming both, in device order.
        bench.pull(3, 1)
        s = wait_until(lambda s: len(s["events"]) == 3, 6, "the second down event")
        assert s["events"][2]["kind"] == "down" and s["events"][2]["ips"] == [cams[0], cams[2]], s["events"]
        time.sleep(2)
        assert len(state()["events"]) == 3


if __name__ == "__main__":
    main(test)
