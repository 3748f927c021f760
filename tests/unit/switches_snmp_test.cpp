// The SNMP codec: requests byte for byte as net-snmp's tools send them,
// snmpd's answers decoded, and hostile answers refused without harm.
#include "switches/snmp.hpp"

#include "switches_captures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Reads the text two hex digits at a time, so an odd last digit is dropped and empty text gives no
// bytes; std::stoi throws on a pair that is not hex.
snmp::Bytes unhex(std::string_view text) {
    snmp::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Splits dotted decimal text into arcs, e.g. "2.25" gives {2, 25}; the loop runs while at <= size
// so the last arc after the final dot is read, and the text must not be empty or end in a dot,
// since std::stoul throws on an empty arc.
snmp::Oid oid(std::string_view text) {
    snmp::Oid out;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto dot = text.find('.', at);
        if (dot == std::string_view::npos) dot = text.size();
        out.push_back(static_cast<std::uint32_t>(std::stoul(std::string(text.substr(at, dot - at)))));
        at = dot + 1;
    }
    return out;
}

// Where the PDU starts in a v2c message of the community "crew-ro":
// sequence (2), version (3), community (9).
constexpr std::size_t pduOffset = 14;
// pduOffset above counts this community's 7 bytes, so a community of another length would move the
// PDU.
constexpr std::string_view community = "crew-ro";

// On a decode failure it logs a non-fatal failure and hands back an empty Pdu, so the caller's
// ASSERT on the binding count stops the test instead of reading a missing value.
snmp::Pdu response(std::string_view capture) {
    auto pdu = snmp::decodeV2cResponse(unhex(capture), community);
    EXPECT_TRUE(pdu.ok()) << (pdu.ok() ? "" : pdu.error().message);
    return pdu.ok() ? *pdu : snmp::Pdu{};
}

// Each case rebuilds the captured request from its type, repetitions and OIDs, then demands the
// identical bytes from encodeV2c.
TEST(SnmpCodec, RequestsMatchNetSnmpTools) {
    struct Case {
        const char* capture;
        snmp::PduType type;
        std::int32_t maxRepetitions;
        std::vector<const char*> oids;
    };
    const Case cases[] = {
        {captures::getSysNameRequest, snmp::PduType::get, 0, {"1.3.6.1.2.1.1.5.0"}},
        {captures::getMixedRequest, snmp::PduType::get, 0,
         {"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.2.2.1.5.1", "1.3.6.1.2.1.2.2.1.10.1",
          "1.3.6.1.2.1.4.20.1.1.127.0.0.1"}},
        {captures::bulkIfDescrRequest, snmp::PduType::getBulk, 3, {"1.3.6.1.2.1.2.2.1.2"}},
        {captures::bulkPastEndRequest, snmp::PduType::getBulk, 2, {"2.25"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oids[0]);
        snmp::Bytes captured = unhex(c.capture);
        // The tool's random request id is the one thing taken from it.
        auto sent = snmp::decodePdu(std::span(captured).subspan(pduOffset));
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        std::vector<snmp::Oid> oids;
        for (auto text : c.oids) oids.push_back(oid(text));
        // maxRepetitions only reaches the GetBulk builder; the Get cases carry 0 there.
        snmp::Pdu ours = c.type == snmp::PduType::get
                             ? snmp::getRequest(sent->requestId, oids)
                             : snmp::getBulkRequest(sent->requestId, c.maxRepetitions, oids);
        EXPECT_EQ(snmp::encodeV2c(community, ours), captured);
    }
}

TEST(SnmpCodec, DecodesSnmpdAnswers) {
    using Kind = snmp::Value::Kind;
    auto name = response(captures::getSysNameResponse);
    ASSERT_EQ(name.bindings.size(), 1u);
    EXPECT_EQ(snmp::oidText(name.bindings[0].oid), "1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(name.bindings[0].value.kind, Kind::octets);
    EXPECT_EQ(name.bindings[0].value.octets, "core-a");

    auto mixed = response(captures::getMixedResponse);
    ASSERT_EQ(mixed.bindings.size(), 5u);
    EXPECT_EQ(mixed.bindings[0].value.kind, Kind::timeTicks);
    EXPECT_EQ(mixed.bindings[1].value.kind, Kind::oid);
    EXPECT_EQ(snmp::oidText(mixed.bindings[1].value.oid), "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(mixed.bindings[2].value.kind, Kind::gauge32);
    EXPECT_EQ(mixed.bindings[2].value.number, 10000000);
    EXPECT_EQ(mixed.bindings[3].value.kind, Kind::counter32);
    EXPECT_EQ(mixed.bindings[4].value.kind, Kind::ipAddress);
    // IpAddress arrives as its four raw octets; the string is built with an explicit length
    // because it holds NUL bytes.
    EXPECT_EQ(mixed.bindings[4].value.octets, std::string("\x7f\0\0\x01", 4));

    auto missing = response(captures::getMissingResponse);
    ASSERT_EQ(missing.bindings.size(), 2u);
    EXPECT_EQ(missing.bindings[0].value.kind, Kind::noSuchObject);
    EXPECT_EQ(missing.bindings[1].value.kind, Kind::noSuchInstance);

    auto bulk = response(captures::bulkIfDescrResponse);
    ASSERT_EQ(bulk.bindings.size(), 3u);
    EXPECT_EQ(bulk.bindings[0].value.octets, "lo");
    EXPECT_EQ(bulk.bindings[1].value.number, 24);
    EXPECT_EQ(bulk.bindings[2].value.number, 65536);

    auto end = response(captures::bulkPastEndResponse);
    ASSERT_EQ(end.bindings.size(), 1u);
    EXPECT_EQ(end.bindings[0].value.kind, Kind::endOfMibView);
}

// Ids straddle the BER byte boundaries of a two's complement integer: 127 fits one byte while 128
// needs a leading 0x00, -128 fits one byte while -129 needs two, and the 32-bit extremes need
// four.
TEST(SnmpCodec, EncodedValuesComeBackUnchanged) {
    const std::int32_t ids[] = {0, 1, 127, 128, 255, 256, -1, -128, -129,
                                std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
    for (auto id : ids) {
        // The second OID puts 999 in the second arc, which BER folds with the first as 2*40+999 =
        // 1079 over two bytes, and ends on the largest 32-bit arc.
        snmp::Pdu pdu = snmp::getRequest(id, {oid("1.3.6.1.2.1.17.4.3.1.2.0.17.34.51.68.255"), oid("2.999.4294967295")});
        // Switched to a response, because decodeV2cResponse refuses request PDUs, as
        // RefusesHostileAnswers shows.
        pdu.type = snmp::PduType::response;
        pdu.bindings[0].value = {.kind = snmp::Value::Kind::integer, .number = id};
        // The largest Counter32 needs a 0x00 sign byte ahead of four 0xff bytes, five content
        // bytes in all.
        pdu.bindings[1].value = {.kind = snmp::Value::Kind::counter32, .number = 4294967295};
        auto back = snmp::decodeV2cResponse(snmp::encodeV2c("x", pdu), "x");
        ASSERT_TRUE(back.ok()) << id << ": " << back.error().message;
        EXPECT_EQ(back->requestId, id);
        EXPECT_EQ(back->bindings[0].oid, pdu.bindings[0].oid);
        EXPECT_EQ(back->bindings[0].value.number, id);
        EXPECT_EQ(back->bindings[1].oid, pdu.bindings[1].oid);
        EXPECT_EQ(back->bindings[1].value.number, 4294967295);
    }
}

TEST(SnmpCodec, RefusesEveryTruncation) {
    snmp::Bytes whole = unhex(captures::getMixedResponse);
    // Every prefix shorter than the whole answer, the empty one included, must be refused.
    for (std::size_t size = 0; size < whole.size(); ++size)
        EXPECT_FALSE(snmp::decodeV2cResponse(std::span(whole).first(size), community).ok()) << size;
}

// A BER length in hex, long form when needed.
std::string lengthHex(std::size_t n) {
    // Short form below 0x80, else 0x81 plus one byte, else 0x82 plus two; e.g. 200 gives "81c8",
    // and only lengths up to 0xFFFF come out right.
    static constexpr char digits[] = "0123456789abcdef";
    auto byte = [&](std::size_t b) { return std::string{digits[(b >> 4) & 0xF], digits[b & 0xF]}; };
    if (n < 0x80) return byte(n);
    if (n < 0x100) return "81" + byte(n);
    return "82" + byte(n >> 8) + byte(n);
}

// A v2c Response of community "c" around the given bindings' bytes.
snmp::Bytes message(std::string_view bindingsHex) {
    // The bindings list is wrapped first so that each outer length can count the bytes already
    // built inside it.
    std::string list = "30" + lengthHex(bindingsHex.size() / 2) + std::string(bindingsHex);
    // Request id 1, error status 0 and error index 0, each a one-byte INTEGER.
    std::string pdu = "020101020100020100" + list;
    pdu = "a2" + lengthHex(pdu.size() / 2) + pdu;
    // Version 1, which is v2c on the wire, then the one-byte community "c".
    std::string all = "020101040163" + pdu;
    return unhex("30" + lengthHex(all.size() / 2) + all);
}

TEST(SnmpCodec, RefusesHostileAnswers) {
    // The well-formed binding every case below spoils in one way:
    // 1.3.6.1 = INTEGER 5.
    ASSERT_TRUE(snmp::decodeV2cResponse(message("3008" "06032b0601" "020105"), "c").ok());
    struct Case {
        const char* what;
        snmp::Bytes bytes;
    };
    std::string bindings;
    for (std::size_t i = 0; i <= snmp::maxBindings; ++i) bindings += "3007" "06032b0601" "0500";
    snmp::Bytes tooMany = message(bindings);
    snmp::Bytes trailing = message("3008" "06032b0601" "020105");
    trailing.push_back(0);
    snmp::Bytes wrongVersion = message("3008" "06032b0601" "020105");
    // Index 4 is the version's content byte (30 LL 02 01 vv) while the outer length stays in short
    // form.
    wrongVersion[4] = 0;  // v1
    snmp::Bytes request = message("3008" "06032b0601" "020105");
    // Index 8 is the PDU tag right after version and community; 0xA0 makes it a GetRequest.
    request[8] = 0xA0;

    // Each case breaks one rule; e.g. "length past the end" declares 0x19 = 25 bytes of binding
    // where only 8 follow.
    const Case cases[] = {
        {"indefinite length", unhex("3080020101040163a2")},
        {"length of five bytes", unhex("308500000000100201010401")},
        {"length past the end", message("3019" "06032b0601" "020105")},
        {"OID padded with 0x80", message("3009" "06042b068001" "020105")},
        {"OID ends mid sub-identifier", message("3008" "06032b0681" "020105")},
        {"OID sub-identifier beyond 32 bits", message("300d" "06082b06019080808000" "020105")},
        {"empty OID", message("3005" "0600" "020105")},
        {"multi-byte tag", message("3008" "06032b0601" "1f0105")},
        {"value missing", message("3005" "06032b0601")},
        {"two values", message("300b" "06032b0601" "020105" "020106")},
        {"bindings not a sequence", message("3108" "06032b0601" "020105")},
        {"too many bindings", tooMany},
        {"bytes after the message", trailing},
        {"version 1", wrongVersion},
        {"a request, not a response", request},
        {"empty", {}},
    };
    // Every case must fail as a whole, with no partial PDU returned.
    for (const auto& c : cases)
        EXPECT_FALSE(snmp::decodeV2cResponse(c.bytes, "c").ok()) << c.what;
}

// GetBulk answers run past the column into objects of any type: a value
// that cannot be read spoils its own binding, not the whole answer, and the
// unsigned types are read as unsigned even without their sign byte.
TEST(SnmpCodec, OddValuesSpoilOnlyTheirBinding) {
    using Kind = snmp::Value::Kind;
    struct Case {
        const char* what;
        const char* value;  // the first binding's value, hex
        Kind kind;
        std::int64_t number;
    };
    // Unsigned types read their content as unsigned: "4104fffffffe" gives 4294967294 though its
    // top bit is set, while INTEGER "0201ff" stays -1.
    const Case cases[] = {
        {"a sequence as a value", "3005" "3003020105", Kind::unreadable, 0},
        {"integer of nine bytes", "0209010000000000000000", Kind::unreadable, 0},
        {"integer beyond 32 bits", "02050100000000", Kind::unreadable, 0},
        {"empty integer", "0200", Kind::unreadable, 0},
        {"counter beyond 32 bits", "41050100000000", Kind::unreadable, 0},
        {"NULL with content", "050100", Kind::unreadable, 0},
        {"IpAddress of three bytes", "40037f0000", Kind::unreadable, 0},
        {"unknown value type", "490100", Kind::unreadable, 0},
        {"Counter32 with its top bit and no sign byte", "4104fffffffe", Kind::counter32, 4294967294},
        {"Gauge32 of one byte with its top bit", "4201ff", Kind::gauge32, 255},
        {"Gauge32 with its sign byte", "420500ffffffff", Kind::gauge32, 4294967295},
        {"UInteger32", "470180", Kind::uinteger32, 128},
        {"an integer stays signed", "0201ff", Kind::integer, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string first = std::string("06032b0601") + c.value;
        std::string bindings = "30" + lengthHex(first.size() / 2) + first + "3008" "06032b0602" "020105";
        auto pdu = snmp::decodeV2cResponse(message(bindings), "c");
        ASSERT_TRUE(pdu.ok()) << pdu.error().message;
        ASSERT_EQ(pdu->bindings.size(), 2u);
        EXPECT_EQ(pdu->bindings[0].oid, oid("1.3.6.1"));
        EXPECT_EQ(pdu->bindings[0].value.kind, c.kind);
        EXPECT_EQ(pdu->bindings[0].value.number, c.number);
        EXPECT_EQ(pdu->bindings[1].value.kind, Kind::integer);
        EXPECT_EQ(pdu->bindings[1].value.number, 5);
        // What decodes encodes again to a form that decodes the same.
        auto again = snmp::decodeV2cResponse(snmp::encodeV2c("c", *pdu), "c");
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->bindings[0].value.number, c.number);
    }
}

TEST(SnmpCodec, RefusesAnotherCommunity) {
    snmp::Bytes answer = unhex(captures::getSysNameResponse);
    EXPECT_TRUE(snmp::decodeV2cResponse(answer, "crew-ro").ok());
    // The community must match exactly: a longer one, a shorter prefix, a trailing space and an
    // empty one are each refused.
    for (auto other : {"crew-rw", "crew-r", "crew-ro ", ""})
        EXPECT_FALSE(snmp::decodeV2cResponse(answer, other).ok()) << other;
}

}  // namespace
