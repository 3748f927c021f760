"""Captures requests of net-snmp's own tools (snmpget, snmpbulkget) and
snmpd's answers to them, for the SNMP codec's unit tests. Run once, through
tests/sandbox.sh (everything stays on the sandbox's loopback):

    tests/sandbox.sh python3 -B tests/netlab/capture_snmp.py > tests/unit/switches_captures.hpp

A relay between the tool and snmpd records each datagram both ways."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

AGENT = ("127.0.0.1", 16100)
RELAY = ("127.0.0.1", 16101)
COMMUNITY = "crew-ro"

# (fixture name, tool and its arguments after the agent)
CASES = [
    ("getSysName", ["snmpget", "1.3.6.1.2.1.1.5.0"]),
    ("getMixed", ["snmpget", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.2.2.1.5.1",
                  "1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.4.20.1.1.127.0.0.1"]),
    ("getMissing", ["snmpget", "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.5.7"]),
    ("bulkIfDescr", ["snmpbulkget", "-Cn0", "-Cr3", "1.3.6.1.2.1.2.2.1.2"]),
    ("bulkPastEnd", ["snmpbulkget", "-Cn0", "-Cr2", "2.25"]),
]


def main():
    work = tempfile.mkdtemp(prefix="snmp-capture-")
    conf = os.path.join(work, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"agentAddress udp:{AGENT[0]}:{AGENT[1]}\nrocommunity {COMMUNITY} 127.0.0.1\nsysName core-a\nsysDescr crew switch\n")
    agent = subprocess.Popen(["snmpd", "-f", "-C", "-c", conf, "-Lf", os.path.join(work, "log")],
                             env=dict(os.environ, SNMP_PERSISTENT_DIR=work, MIBS=""))
    try:
        time.sleep(1)
        print("// Datagrams of net-snmp 5.9's snmpget / snmpbulkget (v2c, community\n"
              f"// \"{COMMUNITY}\") and snmpd's answers, captured by tests/netlab/capture_snmp.py.\n"
              "#pragma once\n\nnamespace captures {\n")
        for name, (tool, *args) in CASES:
            request, response = relay_once([tool, "-v2c", "-c", COMMUNITY, "-r0", "-t2", "-On",
                                            f"udp:{RELAY[0]}:{RELAY[1]}", *args])
            print(f"inline constexpr const char* {name}Request = \"{request.hex()}\";")
            print(f"inline constexpr const char* {name}Response = \"{response.hex()}\";")
        print("\n}  // namespace captures")
    finally:
        agent.kill()
        agent.wait()


def relay_once(command):
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(RELAY)
    upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    got = {}

    def serve():
        request, tool = relay.recvfrom(65535)
        upstream.sendto(request, AGENT)
        response, _ = upstream.recvfrom(65535)
        relay.sendto(response, tool)
        got["request"], got["response"] = request, response

    t = threading.Thread(target=serve)
    t.start()
    out = subprocess.run(command, capture_output=True, text=True)
    t.join(timeout=5)
    relay.close()
    upstream.close()
    print(f"// {' '.join(command[6:])}: {out.stdout.strip()!r}".replace("\n", " | ")[:200], file=sys.stderr)
    return got["request"], got["response"]


if __name__ == "__main__":
    main()
