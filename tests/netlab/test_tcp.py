"""End to end, TCP method: an open port answers, a closed port (reset) is
no answer at once, a pulled cable still goes down."""
import time

from netlab import Bench, Service, devices, main, start, state, stop, wait_until


def test():
    with Bench(3, listening={1, 2}) as bench, Service():
        cams = [bench.address(n) for n in range(1, 4)]
        # Camera 3 is up but has nothing on port 554: a refusal, at once.
        t0 = time.monotonic()
        start({"mode": "list", "ips": cams, "method": "tcp", "port": 554})
        s = wait_until(lambda s: s["ready"], 10, "the first discovery pass")
        took = time.monotonic() - t0
        d = devices(s)
        assert d[cams[0]]["state"] == "online" and d[cams[1]]["state"] == "online", d
        assert d[cams[2]]["state"] == "unknown" and d[cams[2]]["checked"], d[cams[2]]
        assert took < 0.6, f"a refused port held the pass for {took:.2f} s"
        assert s["problem"] == ""

        bench.pull(1)
        s = wait_until(lambda s: s["events"], 6, "the down event")
        assert s["events"] == [{"id": 1, "kind": "down", "at": s["events"][0]["at"], "ips": [cams[0]]}], s["events"]
        stop()
        assert state()["running"] is False

        # A silent address (no camera there) costs the full 700 ms.
        t0 = time.monotonic()
        start({"mode": "list", "ips": ["192.168.77.99"], "method": "tcp", "port": 554})
        s = wait_until(lambda s: s["ready"], 5, "the silent pass")
        took = time.monotonic() - t0
        assert 0.6 < took < 1.5, f"silent pass took {took:.2f} s"
        assert s["devices"][0]["state"] == "unknown" and s["devices"][0]["checked"]
        assert s["session"] == 2 and s["events"] == []


if __name__ == "__main__":
    main(test)
