"""A UDP relay in front of a simulated switch's agent, in the switch's own
namespace: each answer leaves `delay` seconds after its request came in
(a slow agent, as on a busy Catalyst stack), requests asking for an OID
under one of the `unanswered` subtrees get no answer at all (an agent that
stops answering on one table), and every request is counted with its
arrival time (the benchmark reads what a lookup cost the switch).

    snmp_relay.py <listen address> <listen port> <agent port> <delay seconds> [unanswered OID]...

Prints "ready", then one JSON line {"requests": n, "times": [...]} on
SIGUSR1 (times on the system's monotonic clock, as Python's time.monotonic())."""
import asyncio
import json
import signal
import sys
import time


class Upstream(asyncio.DatagramProtocol):
    """The agent's side for one manager's address and port."""

    def __init__(self, relay, peer):
        self.relay, self.peer, self.transport = relay, peer, None
        self.asked = []

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, _):
        asked = self.asked.pop(0) if self.asked else time.monotonic()
        wait = max(0.0, asked + self.relay.delay - time.monotonic())
        asyncio.get_running_loop().call_later(wait, self.relay.transport.sendto, data, self.peer)


class Relay(asyncio.DatagramProtocol):
    def __init__(self, agent, delay, unanswered):
        self.agent, self.delay = agent, delay
        self.unanswered = [encoded(oid) for oid in unanswered]
        self.transport = None
        self.upstreams = {}
        self.times = []

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        now = time.monotonic()
        self.times.append(now)
        if any(subtree in data for subtree in self.unanswered):
            return
        asyncio.get_running_loop().create_task(self.forward(data, peer, now))

    async def forward(self, data, peer, now):
        upstream = self.upstreams.get(peer)
        if upstream is None:
            loop = asyncio.get_running_loop()
            _, upstream = await loop.create_datagram_endpoint(lambda: Upstream(self, peer),
                                                              remote_addr=("127.0.0.1", self.agent))
            self.upstreams[peer] = upstream
        # The agent answers in order: an answer belongs to the oldest request
        # not yet answered (an unanswered one only makes later answers early).
        upstream.asked.append(now)
        upstream.transport.sendto(data)


def encoded(oid):
    """The BER contents of an OID: a request for anything under it holds
    these bytes."""
    parts = [int(p) for p in oid.strip(".").split(".")]
    out = bytearray([parts[0] * 40 + parts[1]])
    for part in parts[2:]:
        chunk = [part & 0x7F]
        part >>= 7
        while part:
            chunk.append(0x80 | (part & 0x7F))
            part >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


async def main(address, port, agent, delay, unanswered):
    loop = asyncio.get_running_loop()
    _, relay = await loop.create_datagram_endpoint(lambda: Relay(agent, delay, unanswered),
                                                   local_addr=(address, port))

    def report():
        print(json.dumps({"requests": len(relay.times), "times": relay.times}), flush=True)

    loop.add_signal_handler(signal.SIGUSR1, report)
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:]))
