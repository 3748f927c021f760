"""Engine benchmark on the simulated camera network (not a test): prints
the pull-to-"down" latency, the watch round pace over 512 answering
addresses, /api/state latency during a 512-silent pass, and the service's
CPU time and peak memory while watching 512 addresses for 30 s.
Run it with bench/engine.sh (inside the network sandbox, as root)."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "netlab"))
from netlab import Bench, Scale, Service, request, require_lab, start, state, stop, wait_until  # noqa: E402

PULLS = int(os.environ.get("PULLS", "12"))
WATCH_SECONDS = int(os.environ.get("WATCH_SECONDS", "30"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024


def pull_latency():
    with Bench(4) as bench, Service():
        cams = [bench.address(n) for n in range(1, 5)]
        start({"mode": "list", "ips": cams, "method": "icmp", "port": 0})
        wait_until(lambda s: s["ready"] and s["lastRound"] > 0 and all(d["state"] == "online" for d in s["devices"]),
                   10, "all online")
        seen, recorded = [], []
        for i in range(PULLS):
            n = 1 + i % 4
            time.sleep(0.37 * (i % 3))  # pull at different points of the round cycle
            events = len(state()["events"])
            t0 = time.time()
            bench.pull(n)
            while True:
                s = state()
                if len(s["events"]) > events:
                    break
                time.sleep(0.01)
            seen.append(time.time() - t0)
            recorded.append(s["events"][-1]["at"] / 1000 - t0)
            bench.plug(n)
            wait_until(lambda s: len(s["events"]) == events + 2, 10, "the up event")
        print(f"pull -> down event, {PULLS} pulls (ICMP, 4 cameras):")
        print(f"  seen by a 10 ms poll: median {statistics.median(seen):.2f} s, max {max(seen):.2f} s")
        print(f"  event time (at):      median {statistics.median(recorded):.2f} s, max {max(recorded):.2f} s")
        print("  bound of the rules: the second missed round after the pull ends it: up to 1 s until the\n"
              "  next round starts, + 1 s period, + 0.7 s probe time-out = about 2.7 s (plus scheduling)")


def scale():
    with Scale(512) as lab, Service() as service:
        pid = service.proc.pid
        # /api/state during a pass over 512 silent addresses.
        start({"mode": "range", "start": "10.77.4.0", "end": "10.77.5.255", "method": "icmp", "port": 0})
        t_start = time.monotonic()
        lat = []
        while True:
            t0 = time.monotonic()
            request("GET", "/api/state")
            lat.append(time.monotonic() - t0)
            if state()["ready"]:
                break
            time.sleep(0.05)
        pass_time = time.monotonic() - t_start
        stop()
        lat.sort()
        print(f"512 silent addresses (ICMP): first discovery pass {pass_time:.1f} s (rules: 16 x 0.7 s = 11.2 s)")
        print(f"  GET /api/state during the pass ({len(lat)} requests): median {statistics.median(lat) * 1000:.1f} ms,"
              f" max {lat[-1] * 1000:.1f} ms")

        for method in ("icmp", "tcp"):
            start({"mode": "list", "ips": lab.addresses, "method": method, "port": 554})
            wait_until(lambda s: s["lastRound"] > 0 and all(d["state"] == "online" for d in s["devices"]), 30,
                       "all online")
            c0, t0 = cpu_seconds(pid), time.monotonic()
            rounds = []
            last = state()["lastRound"]
            lat = []
            while time.monotonic() - t0 < (WATCH_SECONDS if method == "icmp" else 10):
                q0 = time.monotonic()
                s = state()
                lat.append(time.monotonic() - q0)
                if s["lastRound"] != last:
                    rounds.append(s["lastRound"] - last)
                    last = s["lastRound"]
                time.sleep(0.02)
            cpu = cpu_seconds(pid) - c0
            wall = time.monotonic() - t0
            offline = sum(d["state"] != "online" for d in s["devices"])
            stop()
            print(f"512 answering addresses ({method}), {wall:.0f} s of watching:")
            print(f"  round to round: median {statistics.median(rounds)} ms, max {max(rounds)} ms over {len(rounds)} rounds"
                  f" (1000 ms while a round takes at most 900 ms); devices not online at the end: {offline}")
            print(f"  GET /api/state: median {statistics.median(lat) * 1000:.1f} ms, max {max(lat) * 1000:.1f} ms")
            print(f"  events during the watch (none expected): {len(s['events'])}")
            print(f"  service CPU time {cpu:.2f} s ({100 * cpu / wall:.0f}% of one core)")
        print(f"service peak memory (VmHWM) over the whole run: {peak_rss_mib(pid):.1f} MiB")


if __name__ == "__main__":
    require_lab()
    pull_latency()
    scale()
