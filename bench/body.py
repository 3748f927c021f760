"""Request body benchmark (not a test): for 2 MiB JSON bodies of several
shapes, prints what reading one costs the service: CPU time per body and
the growth of its peak memory, each beside the body's own size, and the CPU
time of a GET /api/state on the same service as a reference.
Run it with bench/body.sh (inside the network sandbox, as root)."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from service import PAGE_HEADERS, Service, request, require_sandbox  # noqa: E402

LIMIT = 2 * 1024 * 1024
ROUNDS = int(os.environ.get("ROUNDS", "5"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])


def fill(prefix, item, suffix):
    """prefix + item, item, ... + suffix, as close to 2 MiB as whole items allow."""
    count = (LIMIT - len(prefix) - len(suffix)) // (len(item) + 1)
    return prefix + b",".join([item] * count) + suffix


def shapes():
    row = b'"10.0.%d.%d":{"sw":"S1","port":"01","note":"","rev":"","dirty":false,"at":0}'
    rows = b",".join(row % (i // 250, i % 250) for i in range((LIMIT - 40) // 80))
    return [
        ("plan, 2 MiB of empty ips", "/api/start", fill(b'{"mode":"list","ips":[', b'""', b'],"method":"icmp"}')),
        ("plan, nested arrays (refused)", "/api/start", fill(b'{"x":[', b"[]", b"]}")),
        ("plan, 2 MiB of zeros (refused)", "/api/start", fill(b'{"x":[', b"0", b"]}")),
        ("labels, 26k rows (refused)", "/api/labels", b'{"version":"","rows":{' + rows + b"}}"),
        ("labels, one 2 MiB note", "/api/labels",
         b'{"version":"","rows":{"10.0.0.1":{"note":"' + b"a" * (LIMIT - 60) + b'"}}}'),
    ]


def state_cpu_ms(pid):
    request("GET", "/api/state")
    t0 = cpu_seconds(pid)
    for _ in range(100):
        request("GET", "/api/state")
    return (cpu_seconds(pid) - t0) / 100 * 1000


def main():
    require_sandbox()
    print(f"{'body':34} {'size KiB':>9} {'CPU ms':>8} {'peak +KiB':>10} {'peak/size':>10} {'status':>7}")
    for name, path, body in shapes():
        assert len(body) <= LIMIT, (name, len(body))
        json.loads(body)  # a well-formed body: the cost is the reader's, not an early refusal
        with Service() as svc:  # a fresh one each, so that its peak memory tells this shape's
            svc.started()
            pid = svc.proc.pid
            reference = state_cpu_ms(pid)
            base = peak_kib(pid)
            t0 = cpu_seconds(pid)
            wall = time.monotonic()
            for _ in range(ROUNDS):
                status, _, _ = request("POST", path, body=body, headers=PAGE_HEADERS, timeout=60)
            cpu_ms = (cpu_seconds(pid) - t0) / ROUNDS * 1000
            wall_ms = (time.monotonic() - wall) / ROUNDS * 1000
            grown = peak_kib(pid) - base
        print(f"{name:34} {len(body) // 1024:9d} {cpu_ms:8.1f} {grown:10d} {grown * 1024 / len(body):10.1f}"
              f" {status:7d}   ({wall_ms:.0f} ms wall; GET /api/state {reference:.2f} ms CPU)")


if __name__ == "__main__":
    main()
