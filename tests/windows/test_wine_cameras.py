"""The Windows program under wine on a bench of simulated cameras, probing by
ICMP through iphlpapi's IcmpSendEcho: answering cameras come online, a
silent address stays unknown, a pulled cable becomes one "down" event; and
where the computer refuses ICMP (access denied), the session says so."""
import os
import shutil
import sys

from wine import Prefix, Service, main, skip

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netlab"))
# The camera bench and the page's view of a session, as the engine's own tests use them.
from netlab import Bench, devices, start, wait_until  # noqa: E402

SILENT = "192.168.77.50"
ECHO_REFUSED = "电脑没能用常用办法查。请点“换个查法”"


def check_cables(bench):
    with Prefix() as prefix, Service(prefix, "-no-browser") as service:
        service.wait_lines(2)
        cams = [bench.address(n) for n in range(1, 4)]
        start({"mode": "list", "ips": cams + [SILENT], "method": "icmp", "port": 0})

        s = wait_until(lambda s: s["ready"], 60, "the first discovery pass")
        assert s["problem"] == "", s["problem"]
        d = devices(s)
        for ip in cams:
            assert d[ip]["state"] == "online" and d[ip]["checked"] and d[ip]["last"] > 0, d[ip]
        assert d[SILENT]["state"] == "unknown" and d[SILENT]["checked"], d[SILENT]
        wait_until(lambda s: s["lastRound"] > 0, 30, "a watch round")

        bench.pull(2)
        s = wait_until(lambda s: s["events"], 30, "the down event")
        assert [(e["kind"], e["ips"]) for e in s["events"]] == [("down", [cams[1]])], s["events"]
        assert [devices(s)[ip]["state"] for ip in cams] == ["online", "offline", "online"], s["devices"]
        assert s["problem"] == "", s["problem"]

        bench.plug(2)
        s = wait_until(lambda s: len(s["events"]) == 2, 30, "the up event")
        assert (s["events"][1]["kind"], s["events"][1]["ips"]) == ("up", [cams[1]]), s["events"]


def check_refused(bench):
    """Wine as nobody, no ping sockets allowed: every IcmpSendEcho fails with
    access denied, which the page must hear as "use another method"."""
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("1 0")
    with Prefix(unprivileged=True) as prefix, Service(prefix, "-no-browser") as service:
        service.wait_lines(2)
        start({"mode": "list", "ips": [bench.address(1)], "method": "icmp", "port": 0})
        s = wait_until(lambda s: s["ready"], 60, "the first discovery pass")
        assert s["problem"] == ECHO_REFUSED, s["problem"]
        assert devices(s)[bench.address(1)]["state"] == "unknown", s["devices"]


def test():
    if not shutil.which("ip"):
        skip("ip is not installed (scripts/setup.sh installs iproute2)")
    # The bench first: each prefix, and with it wine's ICMP socket, must start
    # in this sandbox's network, next to the cameras.
    with Bench(3) as bench:
        check_cables(bench)
        check_refused(bench)


if __name__ == "__main__":
    main(test)
