"""An agent that walks its table in its own order, as some switches' agents
walk their hash or port order (TP-Link JetStream, HPE 1920): one row is
kept out of its place, so GETNEXT from the row before it answers a lower
OID, and GETNEXT from that row leads on to the row after. Every walk goes
backwards once there. Or its table starts again at its end (a loop): GETNEXT
from the row named in `jumps` answers the row it names. Messages are
pysnmp's (Debian's python3-pysnmp4).

    /usr/bin/python3 ordered_agent.py <address> <community> <rows.json>

With "maxMessage", an answer that would be longer is replaced by a tooBig
error (an embedded agent that does not trim a GetBulk to fit its buffer).

rows.json: {"rows": [[oid, kind, value], ...] in the agent's order,
"jumps": {oid: oid}, "maxMessage": bytes}; kind is integer, gauge, string
or octets (hex)."""
import asyncio
import json
import sys

from pyasn1.codec.ber import decoder, encoder
from pysnmp.proto import api, rfc1905

V2C = api.protoModules[api.protoVersion2c]


def key(oid):
    return tuple(int(part) for part in oid.strip(".").split("."))


def value_of(kind, value):
    if kind == "integer":
        return V2C.Integer(int(value))
    if kind == "gauge":
        return V2C.Gauge32(int(value))
    if kind == "octets":
        return V2C.OctetString(bytes.fromhex(value))
    return V2C.OctetString(value.encode())


class Ordered(asyncio.DatagramProtocol):
    def __init__(self, community, rows, jumps, max_message):
        self.community, self.max_message = community, max_message
        self.jumps = {key(a): key(b) for a, b in jumps.items()}
        self.rows = [(key(oid), value_of(kind, value)) for oid, kind, value in rows]
        self.at = {oid: i for i, (oid, _) in enumerate(self.rows)}
        self.values = dict(self.rows)
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def following(self, oid):
        """The agent's next row: the one after `oid` in its own order when
        `oid` is a row, else the first row in its order past `oid`."""
        if oid in self.jumps:
            target = self.jumps[oid]
            return target, self.values[target]
        if oid in self.at:
            i = self.at[oid] + 1
            return self.rows[i] if i < len(self.rows) else None
        return next(((o, v) for o, v in self.rows if o > oid), None)

    def datagram_received(self, data, peer):
        try:
            message, _ = decoder.decode(data, asn1Spec=V2C.Message())
        except Exception:
            return
        if str(V2C.apiMessage.getCommunity(message)) != self.community:
            return
        request = V2C.apiMessage.getPDU(message)
        response_message = V2C.apiMessage.getResponse(message)
        response = V2C.apiMessage.getPDU(response_message)
        asked = [tuple(oid) for oid, _ in V2C.apiPDU.getVarBinds(request)]
        end = rfc1905.endOfMibView
        if request.isSameTypeWith(V2C.GetRequestPDU()):
            bindings = [(oid, self.values.get(oid, rfc1905.noSuchObject)) for oid in asked]
        elif request.isSameTypeWith(V2C.GetNextRequestPDU()):
            bindings = [self.following(oid) or (oid, end) for oid in asked]
        elif request.isSameTypeWith(V2C.GetBulkRequestPDU()):
            skip = int(V2C.apiBulkPDU.getNonRepeaters(request))
            repeat = int(V2C.apiBulkPDU.getMaxRepetitions(request))
            bindings = [self.following(oid) or (oid, end) for oid in asked[:skip]]
            at = asked[skip:]
            for _ in range(repeat):
                row = [self.following(oid) or (oid, end) for oid in at]
                bindings += row
                at = [oid for oid, _ in row]
                if all(v is end for _, v in row):
                    break
            bindings = bindings[:512]
        else:
            return
        V2C.apiPDU.setVarBinds(response, bindings)
        answer = encoder.encode(response_message)
        if self.max_message and len(answer) > self.max_message:
            V2C.apiPDU.setErrorStatus(response, 1)  # tooBig
            V2C.apiPDU.setErrorIndex(response, 0)
            V2C.apiPDU.setVarBinds(response, [(oid, V2C.Null("")) for oid in asked])
            answer = encoder.encode(response_message)
        self.transport.sendto(answer, peer)


async def main(address, community, path):
    with open(path) as f:
        table = json.load(f)
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Ordered(community, table["rows"], table.get("jumps", {}),
                                                                table.get("maxMessage")),
                                        local_addr=(address, 161))
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
