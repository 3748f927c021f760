"""Engine benchmark on the simulated camera network (not a test). Prints
the pull-to-"down" latency, /api/state latency during a 512-silent pass,
and a table of the engine's costs beside references measured in the same
run: nginx serving the same state bytes (load from wrk), fping watching the
same 512 addresses. ICMP runs with the kernel's echo and with a user-space
responder answering after 1 ms (tests/netlab/echo_peer.py), in raw-socket and
ping-socket mode, each over SOAK_PROBES probes, counting echoes answered on
the wire but counted as misses, and late rounds. TCP is set against ICMP in
turn, with the simulated network's receive work billed to the prober and
done on another CPU.
Run it with bench/engine.sh (inside the network sandbox, as root)."""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "netlab"))
from netlab import (Bench, EchoPeer, Scale, Service, request, require_lab, start, state, stop, sysctl,  # noqa: E402
                    wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
PULLS = int(os.environ.get("PULLS", "12"))
SOAK_PROBES = int(os.environ.get("SOAK_PROBES", "50000"))  # per ICMP mode
REF_SECONDS = int(os.environ.get("REF_SECONDS", "20"))     # fping and TCP runs
HTTP_SECONDS = int(os.environ.get("HTTP_SECONDS", "3"))    # each wrk run
HTTP_REPEATS = int(os.environ.get("HTTP_REPEATS", "3"))
LATE_ROUND_MS = 1500  # a round that started this long after the one before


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


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def watch_window(pid, min_probes=0, seconds=0):
    """Follows the watch rounds (polling like a slow page) until enough
    probes or seconds have passed; returns CPU share, rounds, misses."""
    s = state()
    n = len(s["devices"])
    last = s["lastRound"]
    c0, t0 = cpu_seconds(pid), time.monotonic()
    periods, misses, rounds = [], 0, 0
    while rounds * n < min_probes or time.monotonic() - t0 < seconds:
        time.sleep(0.1)
        s = state()
        if s["lastRound"] == last:
            continue
        periods.append(s["lastRound"] - last)
        last = s["lastRound"]
        rounds += 1
        misses += sum(d["last"] != last for d in s["devices"])
    wall = time.monotonic() - t0
    return {"cpu": 100 * (cpu_seconds(pid) - c0) / wall, "rounds": rounds, "probes": rounds * n,
            "misses": misses, "late": sum(p >= LATE_ROUND_MS for p in periods),
            "worst_period": max(periods) if periods else 0,
            "offline": sum(d["state"] != "online" for d in s["devices"]), "events": len(s["events"]),
            "peak_mib": peak_rss_mib(pid)}


def syscalls_per_second(pid, seconds=5):
    """Starts counting the system calls of every thread of `pid` for a few
    seconds; call the result to get the rate (None without perf)."""
    if not shutil.which("perf"):
        return lambda: None
    p = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "--", "sleep",
                          str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def rate():
        out = p.communicate()[1]
        for line in out.splitlines():
            if "raw_syscalls:sys_enter" in line and line.split(",")[0].isdigit():
                return int(line.split(",")[0]) / seconds
        return None
    return rate


def answered_by_kernel():
    """Echo replies the camera namespace's kernel has sent so far."""
    out = subprocess.run(["ip", "netns", "exec", "cams", "cat", "/proc/net/snmp"], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    names, values = [line.split() for line in out if line.startswith("Icmp:")][:2]
    return int(values[names.index("OutEchoReps")])


def icmp_soak(lab, mode, answer):
    """One service in raw or ping-socket mode watching 512 over SOAK_PROBES probes."""
    sysctl(None, "net.ipv4.ping_group_range", "0 2147483647" if mode == "ping" else "1 0")
    peer = EchoPeer(lab, answer)
    try:
        with Service() as service:
            start({"mode": "list", "ips": lab.addresses, "method": "icmp", "port": 0})
            wait_until(lambda s: s["lastRound"] > 0 and all(d["state"] == "online" for d in s["devices"]), 30,
                       "all online")
            kernel0, before = answered_by_kernel(), peer.counts()
            calls = syscalls_per_second(service.proc.pid)
            w = watch_window(service.proc.pid, min_probes=SOAK_PROBES)
            w["syscalls"] = calls()
            kernel, after = answered_by_kernel() - kernel0, peer.counts()
            stop()
    finally:
        peer.finish()
    # The window's own figures: requests seen and echoes answered on the wire.
    w["seen"] = after["seen"] - before["seen"]
    w["answered"] = after["answered"] - before["answered"] if answer else kernel
    w["slowest_ms"] = after["slowest_ms"]
    spans = after["round_spans_ms"][len(before["round_spans_ms"]):]
    w["round_ms"] = (round(statistics.median(spans), 1), quantile(spans, 0.99)) if spans else (0, 0)
    return w


def fping_run(lab, answer):
    peer = EchoPeer(lab, answer)
    try:
        p = subprocess.Popen(["fping", "-l", "-q", "-p", "1000", "-i", "1", "-t", "700", "-r", "0", *lab.addresses],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)  # past its first loop
        c0, t0 = cpu_seconds(p.pid), time.monotonic()
        calls = syscalls_per_second(p.pid)
        time.sleep(REF_SECONDS)
        cpu = 100 * (cpu_seconds(p.pid) - c0) / (time.monotonic() - t0)
        syscalls = calls()
        p.kill()
        p.wait()
    finally:
        peer.finish()
    return cpu, syscalls


def pin(pid, cpus):
    """Keeps every thread of `pid` on `cpus`; threads it starts later inherit it."""
    for task in os.listdir(f"/proc/{pid}/task"):
        os.sched_setaffinity(int(task), cpus)


def method_run(lab, method, cpus=None):
    """The service watching the 512 for REF_SECONDS by TCP, or by ICMP over
    a raw socket with the kernel's echo; kept on `cpus` if given."""
    sysctl(None, "net.ipv4.ping_group_range", "1 0")
    with Service() as service:
        if cpus:
            pin(service.proc.pid, cpus)
        start({"mode": "list", "ips": lab.addresses, "method": method, "port": 554 if method == "tcp" else 0})
        wait_until(lambda s: s["lastRound"] > 0 and all(d["state"] == "online" for d in s["devices"]), 30,
                   "all online")
        w = watch_window(service.proc.pid, seconds=REF_SECONDS)
        stop()
    return w


def tcp_against_icmp(lab):
    """TCP and ICMP watching the same 512 in turn, three times, with the
    network's receive work billed to the prober (the veth default) and, on
    a machine of two CPUs or more, done on the last CPU while the service
    runs on the others. Returns the runs of each setting by method."""
    cpus = sorted(os.sched_getaffinity(0))
    settings = [None] + ([cpus[-1]] if len(cpus) > 1 else [])
    runs = {(cpu, method): [] for cpu in settings for method in ("icmp", "tcp")}
    try:
        for _ in range(3):
            for cpu in settings:
                lab.cameras_on_cpu(cpu)
                for method in ("icmp", "tcp"):
                    w = method_run(lab, method, None if cpu is None else set(cpus[:-1]))
                    runs[cpu, method].append(w)
                    where = "billed to the prober" if cpu is None else f"on CPU {cpu}"
                    print(f"{method.upper()} watch of 512, network's receive work {where}: CPU {w['cpu']:.2f} %,"
                          f" misses {w['misses']}, late rounds {w['late']}", flush=True)
    finally:
        lab.cameras_on_cpu(None)
    return runs


# ---------------------------------------------------------------- HTTP

def make_events(lab, seconds):
    """Pulls three groups of 40 cameras in turn, one round apart, so that
    nearly every round records a "down" and an "up" event."""
    groups = [lab.addresses[i * 40:(i + 1) * 40] for i in range(3)]
    t0 = time.monotonic()
    last = state()["lastRound"]
    r, pulled = 0, set()
    while time.monotonic() - t0 < seconds:
        s = state()
        if s["lastRound"] == last:
            time.sleep(0.05)
            continue
        last = s["lastRound"]
        r += 1
        # Each group: pulled for two rounds (the second miss makes "down"), then back ("up").
        for g, group in enumerate(groups):
            wanted = (r + g) % 3 != 2
            if wanted != (g in pulled):
                (lab.pull if wanted else lab.plug)(*group)
                pulled.symmetric_difference_update({g})
    for g in pulled:
        lab.plug(*groups[g])
    time.sleep(2.5)


WRK_LINE = re.compile(r"Requests/sec:\s+([\d.]+)")
WRK_P50 = re.compile(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", re.M)


def wrk(url, connections):
    threads = 1 if connections == 1 else 2
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{HTTP_SECONDS}s", "--latency",
                          url], capture_output=True, text=True, check=True).stdout
    rate = float(WRK_LINE.search(out).group(1))
    value, unit = WRK_P50.search(out).groups()
    p50 = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    return rate, p50


def nginx(root):
    """Debian's nginx serving `root` on 127.0.0.1:8080, keep-alive, two workers."""
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 2; pid {root}/nginx.pid; error_log {root}/error.log;
user root;
events {{ worker_connections 1024; }}
http {{
    access_log off; client_body_temp_path {root}; proxy_temp_path {root}; fastcgi_temp_path {root};
    uwsgi_temp_path {root}; scgi_temp_path {root}; keepalive_requests 1000000;
    types {{ application/json json; }}
    server {{ listen 127.0.0.1:8080; root {root}; }}
}}
""")
    p = subprocess.Popen(["nginx", "-c", conf, "-e", f"{root}/error.log"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            subprocess.run(["python3", "-c", "import socket; socket.create_connection(('127.0.0.1', 8080), 1)"],
                           check=True, capture_output=True)
            return p
        except subprocess.CalledProcessError:
            time.sleep(0.05)
    p.kill()
    raise RuntimeError("nginx did not start: " + open(f"{root}/error.log").read())


def http_run(lab):
    sysctl(None, "net.ipv4.ping_group_range", "0 2147483647")
    results = {}
    root = tempfile.mkdtemp(prefix="vantoor-bench-nginx-")
    with Service():
        start({"mode": "list", "ips": lab.addresses, "method": "icmp", "port": 0})
        wait_until(lambda s: s["lastRound"] > 0 and all(d["state"] == "online" for d in s["devices"]), 30,
                   "all online")
        make_events(lab, int(os.environ.get("EVENT_SECONDS", "40")))
        body = request("GET", "/api/state")[2]
        with open(os.path.join(root, "state.json"), "wb") as f:
            f.write(body)
        events = len(json.loads(body)["events"])
        server = nginx(root)
        try:
            for c in (1, 16, 64):
                ours, ref = [], []
                for _ in range(HTTP_REPEATS):  # side by side, alternating
                    ours.append(wrk("http://127.0.0.1:17671/api/state", c))
                    ref.append(wrk("http://127.0.0.1:8080/state.json", c))
                results[c] = tuple((statistics.median(r for r, _ in runs), statistics.median(p for _, p in runs))
                                   for runs in (ours, ref))
        finally:
            server.kill()
            server.wait()
        stop()
    shutil.rmtree(root, ignore_errors=True)
    return results, len(body), events


# ---------------------------------------------------------------- the run

def silent_pass(lab):
    sysctl(None, "net.ipv4.ping_group_range", "1 0")
    with Service():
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
    print(f"512 silent addresses (ICMP): first discovery pass {pass_time:.1f} s (rules: 16 x 0.7 s = 11.2 s)")
    print(f"  GET /api/state during the pass ({len(lat)} requests): median {statistics.median(lat) * 1000:.1f} ms,"
          f" max {max(lat) * 1000:.1f} ms")


def scale():
    with Scale(512) as lab:
        silent_pass(lab)
        soaks = {}
        for answer in (False, True):
            for mode in ("raw", "ping"):
                soaks[mode, answer] = w = icmp_soak(lab, mode, answer)
                echo = "1 ms echo" if answer else "kernel echo"
                print(f"ICMP {mode} socket, {echo}: {w['probes']} probes in {w['rounds']} rounds, CPU {w['cpu']:.1f} %,"
                      f" misses {w['misses']} (requests seen by the cameras {w['seen']}, answered on the wire"
                      f" {w['answered']}, slowest answer {w['slowest_ms']} ms), late rounds {w['late']},"
                      f" worst round-to-round {w['worst_period']} ms, round duration median {w['round_ms'][0]} ms"
                      f" p99 {w['round_ms'][1]} ms, offline at the end {w['offline']}, events {w['events']},"
                      f" peak memory {w['peak_mib']:.1f} MiB",
                      flush=True)
        fp, fp_calls = {}, {}
        for answer in (False, True):
            fp[answer], fp_calls[answer] = fping_run(lab, answer)
        print(f"fping on the same 512, once a second: kernel echo {fp[False]:.1f} %, 1 ms echo {fp[True]:.1f} %",
              flush=True)
        methods = tcp_against_icmp(lab)
        http, size, events = http_run(lab)

    ratio = lambda a, b: a / b if b else float("nan")  # noqa: E731
    print()
    print("| Measure | Vantoor | Reference | Ratio |")
    print("|---|---|---|---|")
    rates = " / ".join(f"{http[c][0][0]:.0f}" for c in (1, 16, 64))
    refs = " / ".join(f"{http[c][1][0]:.0f}" for c in (1, 16, 64))
    ratios = " / ".join(f"{ratio(http[c][0][0], http[c][1][0]):.2f}" for c in (1, 16, 64))
    print(f"| `GET /api/state`, 512 watched, {events} events ({size // 1024} KB), keep-alive, 1 / 16 / 64 connections"
          f" | {rates} req/s | nginx, same bytes as a file: {refs} | {ratios} |")
    print(f"| same, p50 latency at 16 connections | {http[16][0][1]:.2f} ms | {http[16][1][1]:.2f} ms |"
          f" {ratio(http[16][0][1], http[16][1][1]):.1f}x |")
    for answer, echo in ((False, "kernel echo"), (True, "1 ms echo")):
        raw, ping = soaks["raw", answer]["cpu"], soaks["ping", answer]["cpu"]
        print(f"| CPU watching 512, {echo} | raw {raw:.1f} %, ping socket {ping:.1f} % | fping {fp[answer]:.1f} % |"
              f" {ratio(raw, fp[answer]):.2f} / {ratio(ping, fp[answer]):.2f} |")
    for answer, echo in ((False, "kernel echo"), (True, "1 ms echo")):
        raw, ping = soaks["raw", answer]["round_ms"], soaks["ping", answer]["round_ms"]
        print(f"| watch round duration, 512, {echo} (median / p99) | raw {raw[0]} / {raw[1]} ms,"
              f" ping socket {ping[0]} / {ping[1]} ms | — | — |")
    for answer, echo in ((False, "kernel echo"), (True, "1 ms echo")):
        raw, ping, ref = soaks["raw", answer]["syscalls"], soaks["ping", answer]["syscalls"], fp_calls[answer]
        if raw and ping and ref:
            print(f"| system calls per second watching 512, {echo} | raw {raw:.0f}, ping socket {ping:.0f} |"
                  f" fping {ref:.0f} | {raw / ref:.2f} / {ping / ref:.2f} |")
    peak = max(w["peak_mib"] for w in [*soaks.values(), *(w for runs in methods.values() for w in runs)])
    print(f"| service peak memory (VmHWM), watching 512 | {peak:.1f} MiB | — | — |")
    for cpu in dict.fromkeys(cpu for cpu, _ in methods):
        where = "billed to the prober (veth)" if cpu is None else "on another CPU (as a card's interrupt)"
        tcp = statistics.mean(w["cpu"] for w in methods[cpu, "tcp"])
        icmp = statistics.mean(w["cpu"] for w in methods[cpu, "icmp"])
        print(f"| CPU watching 512 by TCP, network's receive work {where} | {tcp:.2f} % |"
              f" ICMP raw, kernel echo, same: {icmp:.2f} % | {ratio(tcp, icmp):.2f} |")
    for (mode, answer), w in soaks.items():
        echo = "1 ms echo" if answer else "kernel echo"
        print(f"| answered-but-missed echoes / late rounds, {mode} socket, {echo}, {w['probes']} probes |"
              f" {w['misses']} / {w['late']} | — | — |")


if __name__ == "__main__":
    require_lab()
    for tool in ("nginx", "wrk", "fping"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup.sh")
    pull_latency()
    sys.stdout.flush()
    scale()
