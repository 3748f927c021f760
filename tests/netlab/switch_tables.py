"""The tables of a simulated managed switch, served to net-snmp's snmpd
through its pass_persist protocol: one process per registered subtree,
reading a JSON file of {"<oid>": ["<type>", <value>]} (types as the
protocol names them: integer, string, gauge, ...).

    pass_persist .1.3.6.1.2.1.17 /usr/bin/python3 switch_tables.py table.json
"""
import bisect
import json
import sys


def key(oid):
    return tuple(int(part) for part in oid.strip(".").split("."))


def main(path):
    with open(path) as f:
        table = {key(oid): value for oid, value in json.load(f).items()}
    ordered = sorted(table)
    out = sys.stdout

    def answer(oid):
        kind, value = table[oid]
        out.write("." + ".".join(map(str, oid)) + f"\n{kind}\n{value}\n")

    for line in sys.stdin:
        command = line.strip()
        if command == "PING":
            out.write("PONG\n")
        elif command in ("get", "getnext"):
            wanted = key(sys.stdin.readline())
            if command == "get":
                found = wanted if wanted in table else None
            else:
                at = bisect.bisect_right(ordered, wanted)
                found = ordered[at] if at < len(ordered) else None
            if found is None:
                out.write("NONE\n")
            else:
                answer(found)
        elif command == "set":
            sys.stdin.readline()
            sys.stdin.readline()
            out.write("not-writable\n")
        elif command == "":
            break
        out.flush()


if __name__ == "__main__":
    main(sys.argv[1])
