"""A fake switch an attacker plants on the network: every request, whatever
it asks, is answered `delay` seconds late, `per_answer` bindings at most,
whose OIDs follow the one asked for without end: INTEGERs under the bridge
tables (1.3.6.1.2.1.17, the type a reader expects there), OCTET STRINGs of
`size` bytes everywhere else. Messages are pysnmp's (Debian's
python3-pysnmp4).

    /usr/bin/python3 hostile_agent.py <address> <delay s> <size> <per answer>
"""
import asyncio
import sys

from pyasn1.codec.ber import decoder, encoder
from pysnmp.proto import api

V2C = api.protoModules[api.protoVersion2c]


BRIDGE = (1, 3, 6, 1, 2, 1, 17)


def following(oid):
    """An OID after `oid` that stays inside whatever column was asked for."""
    oid = tuple(oid)
    return oid[:-1] + (oid[-1] + 1,) if len(oid) >= 17 else oid + (1,)


class Hostile(asyncio.DatagramProtocol):
    def __init__(self, delay, size, per_answer):
        self.delay, self.per_answer = delay, per_answer
        self.text = V2C.OctetString(b"\xee" * size)
        self.number = V2C.Integer(1)
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def value(self, oid):
        return self.number if tuple(oid)[:len(BRIDGE)] == BRIDGE else self.text

    def datagram_received(self, data, peer):
        try:
            message, _ = decoder.decode(data, asn1Spec=V2C.Message())
        except Exception:
            return
        request = V2C.apiMessage.getPDU(message)
        response_message = V2C.apiMessage.getResponse(message)
        response = V2C.apiMessage.getPDU(response_message)
        asked = [oid for oid, _ in V2C.apiPDU.getVarBinds(request)]
        if request.isSameTypeWith(V2C.GetRequestPDU()):
            bindings = [(oid, self.value(oid)) for oid in asked]
        elif request.isSameTypeWith(V2C.GetNextRequestPDU()):
            bindings = [(following(oid), self.value(following(oid))) for oid in asked]
        elif request.isSameTypeWith(V2C.GetBulkRequestPDU()):
            repeat = max(1, int(V2C.apiBulkPDU.getMaxRepetitions(request)))
            bindings, at = [], list(asked)
            for _ in range(repeat):
                at = [following(oid) for oid in at]
                bindings += [(oid, self.value(oid)) for oid in at]
        else:
            return
        V2C.apiPDU.setVarBinds(response, bindings[:self.per_answer])
        answer = encoder.encode(response_message)
        asyncio.get_running_loop().call_later(self.delay, self.transport.sendto, answer, peer)


async def main(address, delay, size, per_answer):
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Hostile(delay, size, per_answer), local_addr=(address, 161))
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
