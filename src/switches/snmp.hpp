// SNMP as the switch lookup speaks it, in two layers kept apart so that a
// later security model only replaces the outer one:
//  - the PDU layer: object identifiers, values, variable bindings and the
//    request/response PDU, encoded and decoded with BER;
//  - the message layer: the v2c envelope (version 1, community, PDU).
// Decoding is strict and never trusts a length: every length must fit what
// is left, only definite lengths of at most four bytes are read, and only
// the fixed shape of a message is accepted (so no nesting deeper than it).
// A message whose frame or OIDs are wrong is refused as a whole; one value
// that cannot be read only marks its binding (Kind::unreadable), since an
// agent's GetBulk answer always runs past the column asked for into objects
// of any type. Pure functions, any thread.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snmp {

using Bytes = std::vector<std::uint8_t>;

// An object identifier as its sub-identifiers.
using Oid = std::vector<std::uint32_t>;

// Dotted text without a leading dot, e.g. "1.3.6.1.2.1.1.5.0".
std::string oidText(const Oid& oid);
// Whether `oid` lies inside the subtree `prefix` (itself included).
bool within(const Oid& oid, const Oid& prefix);

// The most a decoded message may hold: an OID's sub-identifiers (RFC 2578's
// limit), the bindings of one PDU, and the size of one UDP datagram.
inline constexpr std::size_t maxOidLength = 128;
inline constexpr std::size_t maxBindings = 512;
inline constexpr std::size_t maxMessageSize = 65507;

// The BER tags of the message's frame; the values' tags are Value::Kind.
namespace tag {
inline constexpr std::uint8_t integer = 0x02;
inline constexpr std::uint8_t octets = 0x04;
inline constexpr std::uint8_t null = 0x05;
inline constexpr std::uint8_t oid = 0x06;
inline constexpr std::uint8_t sequence = 0x30;
}  // namespace tag

// The error-status of an answer too large for the agent to send.
inline constexpr std::int32_t tooBigStatus = 1;

struct Value {
    enum class Kind : std::uint8_t {
        null = tag::null,
        integer = tag::integer,
        octets = tag::octets,
        oid = tag::oid,
        ipAddress = 0x40,
        counter32 = 0x41,
        gauge32 = 0x42,
        timeTicks = 0x43,
        opaque = 0x44,
        counter64 = 0x46,
        uinteger32 = 0x47,  // obsolete, but still sent by some agents
        noSuchObject = 0x80,
        noSuchInstance = 0x81,
        endOfMibView = 0x82,
        // Not on the wire (0xFF opens a multi-byte tag, which SNMP never
        // uses): a value of a type this reader does not know or of a bad
        // form. Encoded as NULL.
        unreadable = 0xFF,
    };
    Kind kind = Kind::null;
    std::int64_t number = 0;   // integer (signed 32), counter32, gauge32, timeTicks, uinteger32
    std::uint64_t big = 0;     // counter64
    std::string octets;        // octets, ipAddress, opaque: the raw bytes
    Oid oid;                   // oid

    // A value that says the object is not there rather than giving it.
    bool missing() const {
        return kind == Kind::noSuchObject || kind == Kind::noSuchInstance || kind == Kind::endOfMibView;
    }
};

struct VarBind {
    Oid oid;
    Value value;
};

enum class PduType : std::uint8_t {
    get = 0xA0,
    getNext = 0xA1,
    response = 0xA2,
    getBulk = 0xA5,
    report = 0xA8,
};

struct Pdu {
    PduType type = PduType::get;
    std::int32_t requestId = 0;
    // error-status and error-index; in a GetBulk, non-repeaters and
    // max-repetitions.
    std::int32_t errorStatus = 0;
    std::int32_t errorIndex = 0;
    std::vector<VarBind> bindings;
};

// A request asking for each OID with a NULL value.
Pdu getRequest(std::int32_t requestId, const std::vector<Oid>& oids);
Pdu getBulkRequest(std::int32_t requestId, std::int32_t maxRepetitions, const std::vector<Oid>& oids);

// ------------------------------------------------------------ PDU layer
Bytes encodePdu(const Pdu& pdu);
// One whole PDU, nothing after it. The error names what was wrong (for
// tests and logs; nothing shows it to a user).
Result<Pdu> decodePdu(std::span<const std::uint8_t> bytes);

// ------------------------------------------------------------ v2c messages
Bytes encodeV2c(std::string_view community, const Pdu& pdu);
// A v2c message with exactly this community, and its PDU.
Result<Pdu> decodeV2c(std::span<const std::uint8_t> bytes, std::string_view community);
// The same, holding a Response PDU.
Result<Pdu> decodeV2cResponse(std::span<const std::uint8_t> bytes, std::string_view community);

// ------------------------------------------------------------ BER pieces
// The same strict reading and shortest writing, for the v3 envelope
// (snmp_v3.hpp) around the PDU layer.
namespace ber {

inline constexpr std::uint8_t sequence = 0x30;
inline constexpr std::uint8_t integer = 0x02;
inline constexpr std::uint8_t octets = 0x04;

void putTlv(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content);
void putInteger(Bytes& out, std::int64_t value);
// The next TLV of `rest`, which must carry `tag`; `rest` moves past it.
Status take(std::span<const std::uint8_t>& rest, std::uint8_t tag, std::span<const std::uint8_t>& content);
// The next TLV of `rest` whatever its tag.
Status takeAny(std::span<const std::uint8_t>& rest, std::uint8_t& tag, std::span<const std::uint8_t>& content);
// The next TLV of `rest`, an INTEGER within [low, high].
Status takeInteger(std::span<const std::uint8_t>& rest, std::int64_t low, std::int64_t high, std::int64_t& out);

}  // namespace ber

}  // namespace snmp
