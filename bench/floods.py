"""Flood benchmark (not a test): how long a new client waits for the page
while the slots or the body allowance are taken, beside the same wait with
nothing else going on, and the online site's peak resident memory under the
body flood. Goals: a new connection served within 0.2 s at the cap (the
local service with 1,100 silent connections and 1,024 descriptors; the
online site with one client holding 700 half-sent requests), and under 500
clients each sending 2 MiB - 1 bytes, the page within 1 s and at most
128 MiB resident. Run it with bench/floods.sh (inside the network sandbox,
as root)."""
import os
import resource
import socket
import statistics
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "..", "tests", "e2e"), os.path.join(here, "..", "tests", "online")]
from online_site import Site  # noqa: E402
from service import HOST, PORT, Service, request, require_sandbox, resident_kib  # noqa: E402
from test_site_attacks import FLOOD_BODY, PORT as SITE_PORT, connect, page_time  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))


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
        held = []
        try:
            for _ in range(700):
                s = connect("127.0.0.2")
                s.sendall(b"GET / HT")
                held.append(s)
            loaded = statistics.median(page_time() for _ in range(ROUNDS))
        finally:
            for s in held:
                s.close()
        line("online: GET / beside 700 half-sent", alone, loaded, 0.2)

        head = (f"POST /.netlify/functions/ledger HTTP/1.1\r\nHost: {HOST}:{SITE_PORT}\r\n"
                f"Content-Type: application/json\r\nAuthorization: Bearer {'b' * 64}\r\n")
        for name, data in [("page", f"POST / HTTP/1.1\r\nHost: {HOST}:{SITE_PORT}\r\n"), ("sync", head)]:
            body = f"{data}Content-Length: {FLOOD_BODY}\r\n\r\n".encode() + b"[" * FLOOD_BODY
            peak, times = resident_kib(site.proc.pid), []

            def send(i):
                try:
                    with connect(f"127.0.{1 + i // 250}.{1 + i % 250}", timeout=15) as s:
                        s.sendall(body)
                        s.recv(100)
                except OSError:
                    pass

            senders = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(500)]
            for t in senders:
                t.start()
            while any(t.is_alive() for t in senders):
                peak = max(peak, resident_kib(site.proc.pid))
                times.append(page_time())
            for t in senders:
                t.join(30)
            line(f"online: GET / in a 500 × 2 MiB flood ({name})", alone, max(times), 1.0)
            print(f"{'':<44} peak resident {peak / 1024:.0f} MiB (goal ≤ 128)")


if __name__ == "__main__":
    require_sandbox()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    local_at_the_cap()
    online_floods()
