"""Flood benchmark (not a test): how long a new client waits for the page
while the slots or the body allowance are taken, beside the same wait with
nothing else going on, and the online site's peak resident memory under the
body flood. Goals: a new connection served within 0.2 s at the cap (the
local service with 1,100 silent connections and 1,024 descriptors; the
online site with one client holding 700 half-sent requests), and under 500
clients each sending 2 MiB - 1 bytes, the page within 1 s and at most
128 MiB resident. Then a burst of 600 wrong logins from 120 addresses: the
crew's sync and GET / within twice their idle time (never over 100 ms), and
the crew's right login from its known address within 1 s, each beside the
same request on the idle site. Run it with bench/floods.sh (inside the
network sandbox, as root); PARTS=logins (or local, floods) runs one part."""
import json
import os
import resource
import socket
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "..", "tests", "e2e"), os.path.join(here, "..", "tests", "online")]
from online_site import Site  # noqa: E402
from service import HOST, PORT, Service, request, require_sandbox  # noqa: E402
from test_site_attacks import PORT as SITE_PORT, body_flood, flood_heads, half_sent_requests, page_time  # noqa: E402
from test_site_load import CREW, PORT as LOAD_PORT, Burst, exchange, login, sync  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
PARTS = os.environ.get("PARTS", "local,floods,logins").split(",")


def state_time():
    begun = time.monotonic()
    status, _, _ = request("GET", "/api/state", timeout=10)
    assert status == 200
    return time.monotonic() - begun


def line(name, alone, loaded, goal):
    print(f"{name:<44} alone {alone * 1000:7.1f} ms   loaded {loaded * 1000:7.1f} ms"
          f"   ×{loaded / max(alone, 1e-6):6.1f}   goal ≤ {goal * 1000:.0f} ms")


def local_at_the_cap():
    with Service(prefix=("prlimit", "--nofile=1024:1024", "--")) as svc:
        svc.started()
        alone = statistics.median(state_time() for _ in range(ROUNDS))
        held = [socket.create_connection((HOST, PORT), timeout=5) for _ in range(1100)]
        try:
            loaded = statistics.median(state_time() for _ in range(ROUNDS))
        finally:
            for s in held:
                s.close()
        line("local: new poll beside 1,100 silent", alone, loaded, 0.2)


def online_floods():
    with Site(port=SITE_PORT) as site:
        alone = statistics.median(page_time() for _ in range(ROUNDS))
        with half_sent_requests(700, "127.0.0.2"):
            loaded = statistics.median(page_time() for _ in range(ROUNDS))
        line("online: GET / beside 700 half-sent", alone, loaded, 0.2)

        for name, head in flood_heads():
            peak, times = body_flood(head, site.proc.pid)
            line(f"online: GET / in a 500 × 2 MiB flood ({name})", alone, max(times), 1.0)
            print(f"{'':<44} peak resident {peak / 1024:.0f} MiB (goal ≤ 128)")


def timed(call):
    status, _, body, took = call()
    assert status == 200, (status, body[:200])
    return took


def login_burst():
    """The crew's requests on the idle site, then during 600 wrong logins
    from 120 addresses (each to a name of its own, so each costs a check)."""
    with Site(accounts=[CREW], port=LOAD_PORT):
        status, _, body, _ = login(*CREW)
        assert status == 200, body
        auth = "Bearer " + json.loads(body)["token"]
        crew = [
            ("sync (GET, unchanged)", lambda: sync(auth), None),
            ("GET /", lambda: exchange("GET", "/"), None),
            ("the crew's right login, known address", lambda: login(*CREW), 1.0),
        ]
        # Idle, in the very order of the burst's rounds below: a sync then
        # follows a login's write, as it does there.
        alone = {name: [] for name, _, _ in crew}
        for _ in range(ROUNDS):
            for name, call, _ in crew:
                alone[name].append(timed(call))
        alone = {name: statistics.median(took) for name, took in alone.items()}
        burst = Burst(600, 120)
        time.sleep(0.5)  # the queue full and the threads sending
        loaded = {name: [] for name, _, _ in crew}
        while burst.running():
            for name, call, _ in crew:
                if burst.running():
                    loaded[name].append(timed(call))
            time.sleep(0.05)
        answers = burst.join()
        statuses = {status: sum(1 for s, _, _ in answers if s == status) for status in sorted({s for s, _, _ in answers})}
        last = max(at for _, _, at in answers)
        print(f"online: 600 wrong logins from 120 addresses answered over {last:.1f} s: "
              + ", ".join(f"{count} × {status}" for status, count in statuses.items()))
        for name, _, goal in crew:
            if not loaded[name]:
                print(f"{name}: not measured (the burst ended first)")
                continue
            worst = max(loaded[name])
            limit = goal if goal else min(2 * alone[name], 0.1)
            line(f"online: {name} in the burst (worst of {len(loaded[name])})", alone[name], worst, limit)
            line(f"online: {name} in the burst (median)", alone[name], statistics.median(loaded[name]), limit)


if __name__ == "__main__":
    require_sandbox()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    if "local" in PARTS:
        local_at_the_cap()
    if "floods" in PARTS:
        online_floods()
    if "logins" in PARTS:
        login_burst()
