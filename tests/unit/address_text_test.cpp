// Camera addresses: the canonical text both ways and the private-range rule.
#include "address/address.hpp"

#include <gtest/gtest.h>

namespace {

// The message every refused text is checked against, with the refused text filled in at its %s by
// fill.
const std::string badAddress = "这个 IP 填错了，或者不属于内网（%s）";

struct PrivateCase {
    std::string text;
    bool ok;
};

TEST(Address, AcceptsOnlyCanonicalPrivateDottedQuads) {
    // Every accepted text is an edge of 10/8, 172.16/12 or 192.168/16. The refused ones sit just
    // outside those ranges or break the canonical form: leading zeros, spaces, signs, hex,
    // full-width digits, missing or extra parts, IPv6 forms, zone, prefix or port suffixes.
    const PrivateCase cases[] = {
        {"10.0.0.0", true},           {"10.255.255.255", true},    {"172.16.0.0", true},
        {"172.31.255.255", true},     {"192.168.0.0", true},       {"192.168.255.255", true},
        {"192.168.1.0", true},        {"172.15.255.255", false},   {"172.32.0.0", false},
        {"192.169.0.1", false},       {"11.0.0.1", false},         {"8.8.8.8", false},
        {"127.0.0.1", false},         {"192.168.1.300", false},    {"192.168.01.10", false},
        {"192.168.1.010", false},     {" 192.168.1.10", false},    {"192.168.1.10 ", false},
        {"192.168. 1.10", false},     {"+192.168.1.10", false},    {"192.168.1", false},
        {"192.168.1.1.1", false},     {"192.168.1.", false},       {".192.168.1.1", false},
        {"192..168.1", false},        {"::ffff:192.168.1.10", false}, {"::ffff:c0a8:10a", false},
        {"fe80::1%eth0", false},      {"192.168.1.1%eth0", false}, {"", false},
        {"10.0.0.-1", false},         {"10.0.0.0x1", false},       {"１０.0.0.1", false},
        {"10.0.0.1/24", false},       {"10.0.0.1:80", false},      {"0010.0.0.1", false},
    };
    for (const auto& c : cases) {
        auto r = parsePrivateAddress(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (!r.ok()) {
            // The message is checked for each refused text, including the empty one.
            EXPECT_EQ(r.error().message, fill(badAddress, c.text)) << c.text;
        }
    }
    EXPECT_EQ(*parsePrivateAddress("192.168.1.10"), (192u << 24) | (168u << 16) | (1u << 8) | 10u);
}

TEST(Address, TextRoundTrip) {
    // parseAddress takes these values even though 0, 1 and 0xFFFFFFFF are outside the private
    // ranges.
    for (Address a : {0u, 1u, 0x0A000001u, 0xC0A801FFu, 0xFFFFFFFFu}) EXPECT_EQ(parseAddress(addressText(a)), a);
    // Each byte becomes one decimal part: 0xAC, 0x10, 0x0A, 0x09 give 172, 16, 10, 9.
    EXPECT_EQ(addressText(0xAC100A09u), "172.16.10.9");
}

}  // namespace
