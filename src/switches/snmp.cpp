// BER for the SNMP subset the lookup uses (see snmp.hpp). Encoding uses the
// shortest forms (minimal lengths and integers), as net-snmp's tools do, so
// requests match theirs byte for byte.
#include "switches/snmp.hpp"

#include <algorithm>
#include <limits>

namespace snmp {

namespace {

using Kind = Value::Kind;
constexpr std::uint8_t sequenceTag = tag::sequence;
constexpr std::uint8_t integerTag = tag::integer;
constexpr std::uint8_t octetsTag = tag::octets;
constexpr std::uint8_t oidTag = tag::oid;
// The version field's value for SNMPv2c; SNMPv1 uses 0.
constexpr std::int64_t v2cVersion = 1;

// ------------------------------------------------------------ writing

void putLength(Bytes& out, std::size_t length) {
    // Short form for lengths below 128. Otherwise the long form is 0x80 plus the byte count, then
    // the bytes, most significant first. For example, 300 is written as 82 01 2C.
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t digits[sizeof(std::size_t)];
    int count = 0;
    // The bytes are gathered least significant first, then written out in reverse.
    for (std::size_t rest = length; rest; rest >>= 8) digits[count++] = static_cast<std::uint8_t>(rest);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count) out.push_back(digits[--count]);
}

void putTlv(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    out.push_back(tag);
    putLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// Two's complement, shortest form.
void putInteger(Bytes& out, std::uint8_t tag, std::int64_t value) {
    std::uint8_t digits[8];
    int count = 0;
    // Bytes are taken until what remains is only the sign extension of the last byte's top bit.
    // For example, 128 gives 80 and then 00, since a lone 80 would read as negative, so it is sent
    // as 00 80; -1 stops after FF.
    do {
        digits[count++] = static_cast<std::uint8_t>(value);
        value >>= 8;  // arithmetic: keeps the sign
    } while (count < 8 && !((value == 0 && !(digits[count - 1] & 0x80)) ||
                            (value == -1 && (digits[count - 1] & 0x80))));
    Bytes content;
    while (count) content.push_back(digits[--count]);
    putTlv(out, tag, content);
}

// Unsigned (Counter64 and friends): a leading zero byte when the top bit is set.
void putUnsigned(Bytes& out, std::uint8_t tag, std::uint64_t value) {
    Bytes content;
    // The do-while makes zero encode as one 00 byte. For example, 0x80000000 gains a leading zero
    // and becomes five bytes.
    do {
        content.insert(content.begin(), static_cast<std::uint8_t>(value));
        value >>= 8;
    } while (value);
    if (content.front() & 0x80) content.insert(content.begin(), 0);
    putTlv(out, tag, content);
}

// Seven bits per byte, most significant group first, with the top bit set on every byte but the
// last. For example, 840 becomes 86 48.
void putBase128(Bytes& out, std::uint64_t value) {
    std::uint8_t digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (count) {
        --count;
        out.push_back(static_cast<std::uint8_t>(digits[count] | (count ? 0x80 : 0)));
    }
}

void putOid(Bytes& out, const Oid& oid) {
    Bytes content;
    // The first two parts share one value, 40*X+Y; for example, 1.3 becomes 43. A single part
    // encodes X*40, and an empty OID gives empty content.
    if (oid.size() >= 2) {
        putBase128(content, std::uint64_t{oid[0]} * 40 + oid[1]);
        for (std::size_t i = 2; i < oid.size(); ++i) putBase128(content, oid[i]);
    } else if (oid.size() == 1) {
        putBase128(content, std::uint64_t{oid[0]} * 40);
    }
    putTlv(out, oidTag, content);
}

void putValue(Bytes& out, const Value& v) {
    // Each Kind's value is its BER tag, so the kind is written as the tag directly.
    auto tag = static_cast<std::uint8_t>(v.kind);
    switch (v.kind) {
    case Kind::integer: putInteger(out, tag, v.number); break;
    case Kind::counter32:
    case Kind::gauge32:
    case Kind::timeTicks:
    case Kind::uinteger32: putUnsigned(out, tag, static_cast<std::uint64_t>(v.number)); break;
    case Kind::counter64: putUnsigned(out, tag, v.big); break;
    case Kind::octets:
    case Kind::ipAddress:
    case Kind::opaque:
        putTlv(out, tag, {reinterpret_cast<const std::uint8_t*>(v.octets.data()), v.octets.size()});
        break;
    case Kind::oid: putOid(out, v.oid); break;
    // A value that failed to decode goes out as a plain NULL.
    case Kind::unreadable: putTlv(out, tag::null, {}); break;
    default: putTlv(out, tag, {}); break;  // NULL and the three exceptions
    }
}

// ------------------------------------------------------------ reading

// A cursor over bytes that hands out one TLV at a time, each inside what
// is left.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    bool empty() const { return rest_.empty(); }
    std::span<const std::uint8_t> rest() const { return rest_; }

    // The next TLV's tag and content, or an error.
    Status next(std::uint8_t& tag, std::span<const std::uint8_t>& content) {
        // Even a TLV with no content needs a tag byte and a length byte.
        if (rest_.size() < 2) return Error{"truncated: no room for a tag and a length"};
        tag = rest_[0];
        // Low five bits all set mark a multi-byte tag, which this reader does not take.
        if ((tag & 0x1F) == 0x1F) return Error{"multi-byte tag"};
        std::size_t at = 1;
        std::size_t length = rest_[at++];
        if (length == 0x80) return Error{"indefinite length"};
        if (length & 0x80) {
            std::size_t digits = length & 0x7F;
            // At most four length bytes. For example, 82 01 2C reads as 300.
            if (digits > 4) return Error{"length of more than four bytes"};
            if (rest_.size() - at < digits) return Error{"truncated inside a length"};
            length = 0;
            for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | rest_[at++];
        }
        // The length is compared with what remains rather than added to a position, so a huge
        // length cannot overflow.
        if (length > rest_.size() - at) return Error{"length past the end"};
        content = rest_.subspan(at, length);
        // rest_ moves only on success; on any error it is left as it was.
        rest_ = rest_.subspan(at + length);
        return {};
    }

    // The next TLV, which must carry `expected`.
    Status expect(std::uint8_t expected, std::span<const std::uint8_t>& content) {
        std::uint8_t tag = 0;
        if (auto s = next(tag, content); !s) return s;
        if (tag != expected) return Error{"unexpected tag " + std::to_string(tag)};
        return {};
    }

private:
    std::span<const std::uint8_t> rest_;
};

// A signed integer of 1 to 8 bytes.
Status readSigned(std::span<const std::uint8_t> content, std::int64_t& out) {
    if (content.empty() || content.size() > 8) return Error{"integer of bad size"};
    // A negative first byte starts the bits as all ones, so they stay sign-extended. For example,
    // FF 7F reads as -129.
    std::uint64_t bits = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (auto byte : content) bits = (bits << 8) | byte;
    out = static_cast<std::int64_t>(bits);
    return {};
}

// An unsigned integer that fits `maxBits`, a sign byte allowed in front.
// Some agents leave the sign byte out of a value with its top bit set;
// as the type cannot be negative, such a value is read as unsigned.
Status readUnsigned(std::span<const std::uint8_t> content, int maxBits, std::uint64_t& out) {
    if (content.empty()) return Error{"empty integer"};
    // One leading zero byte is dropped, so a Counter64 may take nine bytes, and 00 FF FF FF FF
    // fits 32 bits as 4294967295.
    if (content.size() > 1 && content[0] == 0) content = content.subspan(1);
    if (content.size() > 8) return Error{"unsigned too large"};
    std::uint64_t value = 0;
    for (auto byte : content) value = (value << 8) | byte;
    // The top-bits check gives a 32-bit type a range of 0 to 4294967295.
    if (maxBits < 64 && value >> maxBits) return Error{"unsigned too large"};
    out = value;
    return {};
}

Status readInt32(Reader& r, std::int32_t& out) {
    std::span<const std::uint8_t> content;
    if (auto s = r.expect(integerTag, content); !s) return s;
    std::int64_t value = 0;
    if (auto s = readSigned(content, value); !s) return s;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return Error{"integer outside 32 bits"};
    out = static_cast<std::int32_t>(value);
    return {};
}

Status readOid(std::span<const std::uint8_t> content, Oid& out) {
    if (content.empty()) return Error{"empty OID"};
    out.clear();
    std::uint64_t value = 0;
    bool inside = false;
    for (auto byte : content) {
        // A sub-identifier that starts with 0x80 carries a leading zero group, which is not
        // minimal.
        if (!inside && byte == 0x80) return Error{"OID sub-identifier with a leading zero"};
        value = (value << 7) | (byte & 0x7F);
        // The first encoded value may exceed 32 bits by the 80 of its first two parts.
        std::uint64_t limit = std::numeric_limits<std::uint32_t>::max() + (out.empty() ? std::uint64_t{80} : std::uint64_t{0});
        if (value > limit) return Error{"OID sub-identifier too large"};
        inside = byte & 0x80;
        if (inside) continue;
        if (out.empty()) {
            // The first encoded value holds the first two sub-identifiers.
            std::uint64_t first = value < 80 ? value / 40 : 2;
            out.push_back(static_cast<std::uint32_t>(first));
            value -= first * 40;
            if (value > std::numeric_limits<std::uint32_t>::max()) return Error{"OID sub-identifier too large"};
        } else if (out.size() >= maxOidLength) {
            return Error{"OID too long"};
        }
        out.push_back(static_cast<std::uint32_t>(value));
        value = 0;
    }
    // A last byte with its top bit set leaves a sub-identifier unfinished.
    if (inside) return Error{"OID ends inside a sub-identifier"};
    return {};
}

Status readValue(std::uint8_t tag, std::span<const std::uint8_t> content, Value& out) {
    out = Value{};
    // The tag is taken as the kind; tags that match no case fall to the default error.
    out.kind = static_cast<Kind>(tag);
    switch (out.kind) {
    case Kind::integer: {
        std::int64_t v = 0;
        if (auto s = readSigned(content, v); !s) return s;
        // Integer is held to 32 bits, as INTEGER is in SNMP.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return Error{"integer outside 32 bits"};
        out.number = v;
        return {};
    }
    case Kind::counter32:
    case Kind::gauge32:
    case Kind::timeTicks:
    case Kind::uinteger32: {
        std::uint64_t v = 0;
        if (auto s = readUnsigned(content, 32, v); !s) return s;
        // The unsigned 32-bit kinds share the signed 64-bit number field, which holds every 32-bit
        // value.
        out.number = static_cast<std::int64_t>(v);
        return {};
    }
    case Kind::counter64: return readUnsigned(content, 64, out.big);
    case Kind::ipAddress:
        if (content.size() != 4) return Error{"IpAddress not four bytes"};
        // An IpAddress must be exactly four bytes, then it is kept like octets.
        [[fallthrough]];
    case Kind::octets:
    case Kind::opaque: out.octets.assign(content.begin(), content.end()); return {};
    case Kind::oid: return readOid(content, out.oid);
    case Kind::null:
    case Kind::noSuchObject:
    case Kind::noSuchInstance:
    case Kind::endOfMibView:
        // NULL and the three exception values carry no content.
        if (!content.empty()) return Error{"NULL with content"};
        return {};
    default: return Error{"value of unknown type " + std::to_string(tag)};
    }
}

}  // namespace

// Dotted decimal; an empty OID gives an empty string.
std::string oidText(const Oid& oid) {
    std::string text;
    for (auto part : oid) {
        if (!text.empty()) text += '.';
        text += std::to_string(part);
    }
    return text;
}

bool within(const Oid& oid, const Oid& prefix) {
    // An OID counts as within itself, and an empty prefix matches every OID.
    return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

Pdu getRequest(std::int32_t requestId, const std::vector<Oid>& oids) {
    Pdu pdu{.type = PduType::get, .requestId = requestId};
    // Each binding carries a default Value, as a request asks only for names.
    for (const auto& oid : oids) pdu.bindings.push_back({oid, {}});
    return pdu;
}

Pdu getBulkRequest(std::int32_t requestId, std::int32_t maxRepetitions, const std::vector<Oid>& oids) {
    Pdu pdu = getRequest(requestId, oids);
    pdu.type = PduType::getBulk;
    // GetBulk uses the error-status and error-index fields for non-repeaters and max-repetitions.
    pdu.errorStatus = 0;  // non-repeaters: every OID repeats
    pdu.errorIndex = maxRepetitions;
    return pdu;
}

Bytes encodePdu(const Pdu& pdu) {
    Bytes content;
    // The layout is requestId, errorStatus and errorIndex as INTEGERs, then a SEQUENCE of (OID,
    // value) SEQUENCEs, all wrapped in a TLV tagged with the PDU type.
    putInteger(content, integerTag, pdu.requestId);
    putInteger(content, integerTag, pdu.errorStatus);
    putInteger(content, integerTag, pdu.errorIndex);
    Bytes list;
    for (const auto& binding : pdu.bindings) {
        Bytes one;
        putOid(one, binding.oid);
        putValue(one, binding.value);
        putTlv(list, sequenceTag, one);
    }
    putTlv(content, sequenceTag, list);
    Bytes out;
    putTlv(out, static_cast<std::uint8_t>(pdu.type), content);
    return out;
}

Result<Pdu> decodePdu(std::span<const std::uint8_t> bytes) {
    Reader outer(bytes);
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
    if (auto s = outer.next(tag, content); !s) return s.error();
    // The input must be exactly one TLV.
    if (!outer.empty()) return Error{"bytes after the PDU"};
    constexpr PduType pduTypes[] = {PduType::get, PduType::getNext, PduType::response, PduType::getBulk,
                                    PduType::report};
    // Only these five PDU types are accepted.
    if (std::ranges::find(pduTypes, static_cast<PduType>(tag)) == std::end(pduTypes))
        return Error{"not a PDU: tag " + std::to_string(tag)};
    Pdu pdu;
    pdu.type = static_cast<PduType>(tag);
    Reader r(content);
    // All three header integers must fit 32 bits.
    for (auto* field : {&pdu.requestId, &pdu.errorStatus, &pdu.errorIndex})
        if (auto s = readInt32(r, *field); !s) return s.error();
    std::span<const std::uint8_t> list;
    if (auto s = r.expect(sequenceTag, list); !s) return s.error();
    if (!r.empty()) return Error{"bytes after the bindings"};
    Reader items(list);
    while (!items.empty()) {
        // maxBindings caps how many bindings one message may carry.
        if (pdu.bindings.size() >= maxBindings) return Error{"too many bindings"};
        std::span<const std::uint8_t> one;
        if (auto s = items.expect(sequenceTag, one); !s) return s.error();
        Reader b(one);
        VarBind binding;
        std::span<const std::uint8_t> oid;
        if (auto s = b.expect(oidTag, oid); !s) return s.error();
        if (auto s = readOid(oid, binding.oid); !s) return s.error();
        std::span<const std::uint8_t> value;
        if (auto s = b.next(tag, value); !s) return s.error();
        if (!b.empty()) return Error{"bytes after a binding's value"};
        // The frame is sound: an odd value spoils only its own binding.
        if (auto s = readValue(tag, value, binding.value); !s) binding.value = Value{.kind = Kind::unreadable};
        pdu.bindings.push_back(std::move(binding));
    }
    return pdu;
}

Bytes encodeV2c(std::string_view community, const Pdu& pdu) {
    Bytes content;
    // The message is a SEQUENCE of the version, the community as an OCTET STRING, and the PDU.
    putInteger(content, integerTag, v2cVersion);
    putTlv(content, octetsTag, {reinterpret_cast<const std::uint8_t*>(community.data()), community.size()});
    Bytes inner = encodePdu(pdu);
    content.insert(content.end(), inner.begin(), inner.end());
    Bytes out;
    putTlv(out, sequenceTag, content);
    return out;
}

Result<Pdu> decodeV2c(std::span<const std::uint8_t> bytes, std::string_view community) {
    // Oversized datagrams are rejected before any parsing.
    if (bytes.size() > maxMessageSize) return Error{"message too large"};
    Reader outer(bytes);
    std::span<const std::uint8_t> content;
    if (auto s = outer.expect(sequenceTag, content); !s) return s.error();
    if (!outer.empty()) return Error{"bytes after the message"};
    Reader r(content);
    std::int32_t version = 0;
    if (auto s = readInt32(r, version); !s) return s.error();
    if (version != v2cVersion) return Error{"not a v2c message"};
    std::span<const std::uint8_t> name;
    if (auto s = r.expect(octetsTag, name); !s) return s.error();
    // The community must match byte for byte; any other is rejected.
    if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != community)
        return Error{"another community"};
    // The PDU must be all that is left, since decodePdu rejects trailing bytes.
    return decodePdu(r.rest());
}

Result<Pdu> decodeV2cResponse(std::span<const std::uint8_t> bytes, std::string_view community) {
    auto pdu = decodeV2c(bytes, community);
    // A decode error passes through unchanged. A well-formed PDU of another type becomes an error.
    if (pdu && pdu->type != PduType::response) return Error{"not a Response PDU"};
    return pdu;
}

namespace ber {

// The ber wrappers expose this file's writers and readers under names of their own.
void putTlv(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) { snmp::putTlv(out, tag, content); }

void putInteger(Bytes& out, std::int64_t value) { snmp::putInteger(out, integerTag, value); }

// rest advances past the TLV only on success; on failure it is left as it was.
Status takeAny(std::span<const std::uint8_t>& rest, std::uint8_t& tag, std::span<const std::uint8_t>& content) {
    Reader r(rest);
    if (auto s = r.next(tag, content); !s) return s;
    rest = r.rest();
    return {};
}

Status take(std::span<const std::uint8_t>& rest, std::uint8_t tag, std::span<const std::uint8_t>& content) {
    Reader r(rest);
    if (auto s = r.expect(tag, content); !s) return s;
    rest = r.rest();
    return {};
}

Status takeInteger(std::span<const std::uint8_t>& rest, std::int64_t low, std::int64_t high, std::int64_t& out) {
    std::span<const std::uint8_t> content;
    if (auto s = take(rest, integerTag, content); !s) return s;
    if (auto s = readSigned(content, out); !s) return s;
    // The range is inclusive at both ends.
    if (out < low || out > high) return Error{"integer out of range"};
    return {};
}

}  // namespace ber

}  // namespace snmp
