"""End to end at the limit of 512 addresses: GET /api/state stays prompt
through a pass over 512 silent addresses, and 512 answering addresses are
watched with pulls turned into one event."""
import time

from netlab import Scale, Service, devices, main, request, start, state, stop, wait_until


def test():
    with Scale(512) as lab, Service():
        # 512 silent addresses (routed to the cams end, nobody there): a
        # discovery pass of about 16 x 700 ms.
        start({"mode": "range", "start": "10.77.4.0", "end": "10.77.5.255", "method": "icmp", "port": 0})
        worst = 0.0
        deadline = time.monotonic() + 30
        while True:
            t0 = time.monotonic()
            status = request("GET", "/api/state", timeout=5)[0]
            worst = max(worst, time.monotonic() - t0)
            assert status == 200, f"GET /api/state answered {status} during the pass"
            s = state()
            if s["ready"] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert s["ready"], "the silent pass did not end"
        assert all(d["state"] == "unknown" and d["checked"] for d in s["devices"]), \
            [d for d in s["devices"] if d["state"] != "unknown" or not d["checked"]][:5]
        # A lock held across a probe would show as its 700 ms (figures: bench/engine.py).
        assert worst < 0.5, f"GET /api/state took {worst * 1000:.0f} ms during the pass"
        stop()

        # 512 answering addresses by TCP; three pulled together are one event.
        start({"mode": "list", "ips": lab.addresses, "method": "tcp", "port": 554})
        wait_until(lambda s: s["ready"] and s["lastRound"] > 0, 20, "the watch rounds")
        s = wait_until(lambda s: all(d["state"] == "online" for d in s["devices"]), 10, "all online")
        pulled = [lab.addresses[7], lab.addresses[300], lab.addresses[511]]
        lab.pull(*reversed(pulled))
        s = wait_until(lambda s: s["events"], 8, "the down event")
        assert s["events"][0]["ips"] == pulled, s["events"]
        time.sleep(2)
        s = state()
        assert len(s["events"]) == 1 and sum(d["state"] == "offline" for d in s["devices"]) == 3, \
            (s["events"], [d for d in s["devices"] if d["state"] != "online"])
        lab.plug(*pulled)
        s = wait_until(lambda s: len(s["events"]) == 2, 8, "the up event")
        assert s["events"][1]["kind"] == "up" and s["events"][1]["ips"] == pulled, s["events"]

        # A refused port on a live address: no answer, at once.
        stop()
        lab.refuse(lab.addresses[0])
        t0 = time.monotonic()
        start({"mode": "list", "ips": [lab.addresses[0]], "method": "tcp", "port": 554})
        s = wait_until(lambda s: s["ready"], 5, "the refused pass")
        took = time.monotonic() - t0
        # Well inside the 700 ms a silent address takes.
        assert took < 0.5, f"the refused pass took {took * 1000:.0f} ms"
        assert devices(s)[lab.addresses[0]]["state"] == "unknown", devices(s)[lab.addresses[0]]


if __name__ == "__main__":
    main(test)
