// What a switch's table rows mean: forwarding entries and their statuses,
// Catalyst's VLAN list, FDB ids, ARP tables and LLDP neighbours.
#include "switches/bridge_tables.hpp"

#include <gtest/gtest.h>

namespace {

using snmp::Oid;
using snmp::Value;
using switches::BridgeEntry;
using switches::Column;
using switches::Mac;

// Each helper makes a Value of a single kind: integer and gauge set number, and octets sets the
// byte string. This lets a case hand a column a value of the wrong kind on purpose.
Value integer(std::int64_t n) { return {.kind = Value::Kind::integer, .number = n}; }
Value gauge(std::int64_t n) { return {.kind = Value::Kind::gauge32, .number = n}; }
Value octets(std::string s) { return {.kind = Value::Kind::octets, .octets = std::move(s)}; }
// Returns a copy of a with b's sub-identifiers appended. The LLDP tests use it to hang a
// management-address suffix after a row index.
Oid join(Oid a, const Oid& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every case has the same MAC row on port 7, so only its status decides whether the row is
// counted. Statuses 1, 3 and 5 keep the row and 2 and 4 drop it. A row with no status at all is
// kept, but a status that is not an integer drops it.
TEST(SwitchRows, ForwardingEntriesCountByStatus) {
    const Oid mac{2, 0, 0, 0, 0, 1};
    struct Case {
        const char* what;
        Column status;
        bool counted;
    };
    const Case cases[] = {
        {"other (a static camera entry)", {{mac, integer(1)}}, true},
        {"invalid", {{mac, integer(2)}}, false},
        {"learned", {{mac, integer(3)}}, true},
        {"self", {{mac, integer(4)}}, false},
        {"mgmt (port security)", {{mac, integer(5)}}, true},
        {"no status column", {}, true},
        {"a status that is not a number", {{mac, octets("3")}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A skip of 0 means the whole index is the six MAC octets.
        auto entries = switches::forwardingEntries({{mac, integer(7)}}, c.status, 0);
        EXPECT_EQ(entries.size(), c.counted ? 1u : 0u);
    }
}

// The MAC is read from the six sub-identifiers after the first skip ones. With skip 1, the skipped
// value becomes the FDB id: index 20.0.17.34.51.68.255 gives MAC 00:11:22:33:44:ff in FDB 20, and
// with skip 0 there is no FDB id. A five-octet index, an octet over 255, port 0 or a port that is
// not an integer each leave no entry.
TEST(SwitchRows, ForwardingEntriesReadTheirIndex) {
    struct Case {
        const char* what;
        Oid index;
        Value port;
        std::size_t skip;
        std::vector<BridgeEntry> expected;
    };
    // These are the index octets 0, 17, 34, 51, 68 and 255 written in hex.
    const Mac m{0, 0x11, 0x22, 0x33, 0x44, 0xff};
    const Case cases[] = {
        {"BRIDGE-MIB", {0, 17, 34, 51, 68, 255}, integer(3), 0, {{m, 3, std::nullopt}}},
        {"Q-BRIDGE-MIB with its FDB id", {20, 0, 17, 34, 51, 68, 255}, integer(3), 1, {{m, 3, 20}}},
        {"an index of the wrong length", {0, 17, 34, 51, 68}, integer(3), 0, {}},
        {"an octet above 255", {0, 17, 34, 51, 68, 256}, integer(3), 0, {}},
        {"port 0 (the switch itself)", {0, 17, 34, 51, 68, 255}, integer(0), 0, {}},
        {"a port that is not a number", {0, 17, 34, 51, 68, 255}, octets("3"), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The status column is empty, so every row counts by status, and each case tests only the
        // index and the port.
        EXPECT_EQ(switches::forwardingEntries({{c.index, c.port}}, {}, c.skip), c.expected);
    }
}

// From these rows only 1, 20, 50 and 1006 survive. 30 is suspended, and 1002, 1003, 1005 and 4095
// are dropped even though operational. 40 is not an integer, and the one-part index {1} has no
// VLAN. 50 comes from domain 2, so every domain is read.
TEST(SwitchRows, CatalystVlans) {
    // vtpVlanState, index domain.vlan: operational(1), suspended(2).
    const Column state = {
        {{1, 1}, integer(1)},    {{1, 20}, integer(1)},   {{1, 30}, integer(2)},  {{1, 1002}, integer(1)},
        {{1, 1003}, integer(1)}, {{1, 1005}, integer(1)}, {{1, 1006}, integer(1)}, {{1, 4095}, integer(1)},
        {{1, 40}, octets("x")},  {{2, 50}, integer(1)},   {{1}, integer(1)},
    };
    // The expected list is in ascending VLAN order: 50 sits before 1006 even though its row comes
    // after it in OID order.
    EXPECT_EQ(switches::operationalVlans(state), (std::vector<int>{1, 20, 50, 1006}));
}

TEST(SwitchRows, FdbIdsToVlans) {
    // dot1qVlanFdbId, index timeMark.vlan: VLANs 10 and 20 alone in their
    // FDBs, 30 and 31 sharing FDB 3 (then neither is named).
    const Column ids = {{{0, 10}, gauge(110)}, {{0, 20}, gauge(2)}, {{0, 30}, gauge(3)},
                        {{0, 31}, gauge(3)},   {{0, 40}, integer(4)}};
    // The map is keyed by FDB id, and FDB 110 shows that the id need not equal the VLAN number.
    // The row for VLAN 40 holds an integer rather than a gauge and is absent from the result.
    EXPECT_EQ(switches::vlansOfFdbs(ids), (std::map<std::int64_t, int>{{110, 10}, {2, 20}}));
}

TEST(SwitchRows, ArpTables) {
    const std::string m1("\x02\x00\x00\x00\x00\x01", 6), m2("\x02\x00\x00\x00\x00\x02", 6);
    const std::string zero(6, '\0');
    // ipNetToMediaTable: ifIndex.a.b.c.d; type invalid(2) dropped.
    const Column media = {{{5, 10, 1, 0, 5}, octets(m1)},
                          {{5, 10, 1, 0, 6}, octets(m2)},
                          {{5, 10, 1, 0, 7}, octets(zero)},
                          {{5, 10, 1, 0, 8}, octets("short")},
                          {{5, 10, 1, 300, 8}, octets(m1)}};
    const Column mediaTypes = {{{5, 10, 1, 0, 6}, integer(2)}, {{5, 10, 1, 0, 5}, integer(3)}};
    EXPECT_EQ(switches::arpFromMediaTable(media, mediaTypes),
              (std::map<std::string, Mac>{{"10.1.0.5", Mac{2, 0, 0, 0, 0, 1}}}));
    // ipNetToPhysicalTable: ifIndex.type.length.a.b.c.d; IPv6 skipped;
    // states invalid(5) and incomplete(7) dropped, stale(2) kept.
    const Column physical = {{{5, 1, 4, 10, 1, 0, 5}, octets(m1)},
                             {{5, 1, 4, 10, 1, 0, 6}, octets(m2)},
                             {{5, 1, 4, 10, 1, 0, 7}, octets(m2)},
                             {{5, 2, 4, 10, 1, 0, 8}, octets(m2)}};
    // Row .5 is stale and kept, .6 and .7 are dropped by their state, and .8 has address type 2
    // and has no state row. The result is keyed by the dotted address text.
    const Column states = {{{5, 1, 4, 10, 1, 0, 5}, integer(2)},
                           {{5, 1, 4, 10, 1, 0, 6}, integer(5)},
                           {{5, 1, 4, 10, 1, 0, 7}, integer(7)}};
    EXPECT_EQ(switches::arpFromPhysicalTable(physical, states),
              (std::map<std::string, Mac>{{"10.1.0.5", Mac{2, 0, 0, 0, 0, 1}}}));
}

// With bit 0 as the top bit of the first octet, 0x20 is bit 2 (bridge) and 0x08 is bit 4 (router).
// 0x24 is bridge plus telephone, 0x04 is telephone alone and 0x01 is bit 7 (station). Only the
// bridge and router bits keep a neighbour, and an empty string keeps nothing.
TEST(SwitchRows, LldpNeighboursAreBridgesAndRouters) {
    // lldpRemSysCapEnabled is BITS: other(0) repeater(1) bridge(2) wlan(3)
    // router(4) telephone(5) docsis(6) station(7), bit 0 the top one.
    struct Case {
        const char* what;
        std::string capabilities;
        bool kept;
    };
    const Case cases[] = {
        {"bridge", "\x20", true},
        {"router", std::string("\x08\x00", 2), true},
        {"bridge and telephone (a phone with a switch in it counts as one)", "\x24", true},
        {"station only (a camera)", "\x01", false},
        {"telephone", "\x04", false},
        {"nothing", std::string("\x00", 1), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        switches::LldpColumns lldp;
        // Only the capabilities and sysName columns are filled, so a kept row needs nothing more
        // than these two.
        lldp.capabilities = {{{0, 48, 1}, octets(c.capabilities)}};
        lldp.sysName = {{{0, 48, 1}, octets("edge")}};
        EXPECT_EQ(switches::bridgeNeighbours(lldp).size(), c.kept ? 1u : 0u);
    }
}

// With port id subtype 5 the port id is used as text. With subtype 3 it is a six-byte MAC, so the
// port description is used instead. When the description is missing too, the MAC is written as
// colon-separated hex.
TEST(SwitchRows, LldpNeighbourWords) {
    const Oid row{100, 48, 3};
    struct Case {
        const char* what;
        std::int64_t portIdSubtype;
        std::string portId;
        std::string description;
        switches::Neighbour expected;
    };
    const Case cases[] = {
        {"an interface name", 5, "Gi0/1", "uplink", {"edge", "Gi0/1", "10.0.0.9"}},
        {"a MAC as the port id: the description", 3, std::string("\x02\0\0\0\0\x07", 6), "uplink",
         {"edge", "uplink", "10.0.0.9"}},
        {"a MAC and no description: the MAC's text", 3, std::string("\x02\0\0\0\0\x07", 6), "",
         {"edge", "02:00:00:00:00:07", "10.0.0.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        switches::LldpColumns lldp;
        // 0x28 sets both the bridge and router bits, so the row is always kept.
        lldp.capabilities = {{row, octets("\x28")}};
        lldp.sysName = {{row, octets("edge")}};
        lldp.portIdSubtype = {{row, integer(c.portIdSubtype)}};
        lldp.portId = {{row, octets(c.portId)}};
        if (!c.description.empty()) lldp.portDescription = {{row, octets(c.description)}};
        // Its management address in the index: subtype ipv4(1), length 4.
        lldp.managementAddresses = {{join(row, {1, 4, 10, 0, 0, 9}), integer(2)}};
        // The result is keyed by 48, the middle sub-identifier of the row index 100.48.3.
        EXPECT_EQ(switches::bridgeNeighbours(lldp),
                  (std::map<std::int64_t, switches::Neighbour>{{48, c.expected}}));
    }
}

TEST(SwitchRows, NamesAreCappedOnACharacter) {
    EXPECT_EQ(switches::cappedName("Gi1/0/1"), "Gi1/0/1");
    // A 300-byte ASCII name comes back exactly maxNameBytes long.
    EXPECT_EQ(switches::cappedName(std::string(300, 'x')).size(), switches::maxNameBytes);
    // 254 bytes then a three-byte character: cut before it, not inside.
    std::string name = std::string(254, 'x') + "口口";
    // The first three-byte character starts at byte 254 and would end past the cap, so cappedName
    // stops at 254 rather than split it.
    EXPECT_EQ(switches::cappedName(name), std::string(254, 'x'));
}

}  // namespace
