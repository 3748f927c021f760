"""SNMPv3 against v2c: the same lookup of the same switch (not a test).

One simulated switch (net-snmp's snmpd, pass_persist tables) holding four
cameras on their own ports and 2,000 other MACs behind its uplink answers
both a v2c community and an SNMPv3 user (SHA/AES). In one session the
service is asked for lookups ("查交换机口", full walks) with the list in v2c,
then in v3, ROUNDS each, side by side in the same run. Printed: each
version's median time and requests, the first v3 lookup apart (engine
discovery and the password stretch), and the ratio v3 / v2c of the
medians (goal <= 1.5, the v3 peer and its keys kept between lookups).
Run it with bench/switches_v3.sh (inside the network sandbox, as root)."""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netlab"))
from netlab import Bench, Service, mac_of, post_json, require_lab, start, wait_until  # noqa: E402
from switchlab import Switch, ports, require_snmpd  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "7"))
SWITCH = "192.168.77.2"
OTHERS = 2000
USER = ("crew-ro", "SHA", "crew-auth-pass", "AES", "crew-priv-pass")
V2C = {"address": SWITCH, "community": "crew-ro"}
V3 = {"address": SWITCH, "version": 3, "user": "crew-ro", "auth": "sha", "authPassword": "crew-auth-pass",
      "priv": "aes", "privPassword": "crew-priv-pass"}


def asked_lookup():
    """One lookup asked for as the page does; its time in seconds."""
    before = ports()["at"]
    t0 = time.monotonic()
    assert post_json("/api/ports", {})[0] == 200
    while True:
        answer = ports()
        if answer["at"] != before and not answer["busy"]:
            return time.monotonic() - t0, answer
        assert time.monotonic() - t0 < 60, f"the lookup did not end: {answer}"
        time.sleep(0.01)


def main():
    require_lab()
    require_snmpd()
    with Bench(4) as bench:
        cams = [bench.address(n) for n in range(1, 5)]
        others = [[0x00, 0x1b, 0x21, 0x50, i >> 8, i & 0xFF] for i in range(OTHERS)]
        table = {n: [mac_of("eth0", f"cam{n}")] for n in range(1, 5)}
        table[24] = [mac_of("vlbr0")] + others
        Switch(bench, "swbench", SWITCH, "crew-ro", "bench-1", table, v3_users=[USER])
        with Service():
            assert post_json("/api/switches", {"switches": [V2C]})[0] == 200
            start({"mode": "list", "ips": cams, "method": "icmp", "port": 0})
            wait_until(lambda s: s["devices"] and all(d["state"] == "online" for d in s["devices"]), 30,
                       "every camera online")
            # The session's own first lookup, out of the way.
            deadline = time.monotonic() + 60
            while not (ports()["at"] > 0 and not ports()["busy"]):
                assert time.monotonic() < deadline, f"the first lookup did not end: {ports()}"
                time.sleep(0.05)
            times = {}
            for name, entry in (("v2c", V2C), ("v3", V3)):
                assert post_json("/api/switches", {"switches": [entry]})[0] == 200
                runs = []
                for _ in range(ROUNDS + 1):
                    seconds, answer = asked_lookup()
                    assert not answer["problems"] and len(answer["ports"]) == 4, answer
                    runs.append(seconds)
                first, rest = runs[0], runs[1:]
                times[name] = statistics.median(rest)
                print(f"{name:4}: first lookup {first * 1000:7.1f} ms, then median {times[name] * 1000:7.1f} ms "
                      f"(min {min(rest) * 1000:.1f}, max {max(rest) * 1000:.1f}) over {len(rest)}")
            print(f"v3 / v2c (medians): {times['v3'] / times['v2c']:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
