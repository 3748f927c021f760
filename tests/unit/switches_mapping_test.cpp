// From forwarding tables and the neighbour table to each camera's port.
#include "switches/mapping.hpp"
#include "switches/neighbours.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using switches::Learned;
using switches::Mac;
using switches::Port;
using switches::Tables;

Mac mac(int last) { return Mac{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(last)}; }

// Switch A: cameras 1 and 2 on their own ports, 3 and 4 behind one shared
// port, an uplink with the computer (99) and camera 5 of switch B.
Tables switchA() {
    Tables t{.address = "10.0.0.2", .name = "core-a"};
    t.learned = {{mac(1), 101}, {mac(2), 102}, {mac(3), 103}, {mac(4), 103}, {mac(99), 124}, {mac(5), 124}};
    t.ifName = {{101, "Gi1/0/1"}, {103, "Gi1/0/3"}, {124, "Gi1/0/24"}};
    t.ifDescr = {{101, "GigabitEthernet1/0/1"}, {102, "GigabitEthernet1/0/2"}};
    return t;
}

// Switch B: camera 5 on its own port (listed once per VLAN), and its uplink.
Tables switchB() {
    Tables t{.address = "10.0.0.3", .name = "edge-b"};
    t.learned = {{mac(5), 7, 20}, {mac(5), 7, 30}, {mac(1), 1}, {mac(2), 1}, {mac(99), 1}};
    return t;
}

Port port(std::string address, std::string name, std::string where, bool shared, std::optional<int> vlan = {}) {
    return Port{std::move(address), std::move(name), std::move(where), shared, vlan};
}

TEST(SwitchMapping, CamerasGetTheirPorts) {
    const std::map<std::string, Mac> cameras = {
        {"cam1", mac(1)}, {"cam2", mac(2)}, {"cam3", mac(3)}, {"cam4", mac(4)},
        {"cam5", mac(5)}, {"cam6", mac(6)},  // cam6: a MAC no switch learned
    };
    struct Case {
        const char* what;
        std::vector<Tables> switches;
        std::map<std::string, Port> expected;
    };
    const Case cases[] = {
        {"one switch",
         {switchA()},
         {{"cam1", port("10.0.0.2", "core-a", "Gi1/0/1", false)},
          {"cam2", port("10.0.0.2", "core-a", "GigabitEthernet1/0/2", false)},  // no ifName: ifDescr
          {"cam3", port("10.0.0.2", "core-a", "Gi1/0/3", true)},
          {"cam4", port("10.0.0.2", "core-a", "Gi1/0/3", true)},
          {"cam5", port("10.0.0.2", "core-a", "Gi1/0/24", true)}}},
        {"the unshared port wins, whichever switch comes first",
         {switchB(), switchA()},
         {{"cam1", port("10.0.0.2", "core-a", "Gi1/0/1", false)},
          {"cam2", port("10.0.0.2", "core-a", "GigabitEthernet1/0/2", false)},
          {"cam3", port("10.0.0.2", "core-a", "Gi1/0/3", true)},
          {"cam4", port("10.0.0.2", "core-a", "Gi1/0/3", true)},
          {"cam5", port("10.0.0.3", "edge-b", "7", false, 20)}}},  // no names: the number; the lowest VLAN
        {"no names: the number",
         {switchB()},
         {{"cam1", port("10.0.0.3", "edge-b", "1", true)},
          {"cam2", port("10.0.0.3", "edge-b", "1", true)},
          {"cam5", port("10.0.0.3", "edge-b", "7", false, 20)}}},
        {"shared everywhere: the port with the fewest MACs",
         {switchB(), []() {
              Tables t = switchA();
              t.learned.push_back({mac(7), 101});  // camera 1's own port now shared too
              return t;
          }()},
         {{"cam1", port("10.0.0.2", "core-a", "Gi1/0/1", true)},
          {"cam2", port("10.0.0.2", "core-a", "GigabitEthernet1/0/2", false)},
          {"cam3", port("10.0.0.2", "core-a", "Gi1/0/3", true)},
          {"cam4", port("10.0.0.2", "core-a", "Gi1/0/3", true)},
          {"cam5", port("10.0.0.3", "edge-b", "7", false, 20)}}},
        {"no switches", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto placement = switches::findPorts(cameras, c.switches);
        EXPECT_EQ(placement.ports, c.expected);
        EXPECT_EQ(placement.problems, std::vector<switches::Problem>{});
    }
}

// A cascade: the core's Gi1/0/48 leads to the listed edge switch (its MAC
// is learned there, and LLDP says a bridge is on it); Gi1/0/47 leads to a
// switch the crew did not list. Camera 1 hangs on the edge, camera 2
// behind the unlisted switch, camera 3 on the core itself.
Tables core() {
    Tables t{.address = "10.0.0.1", .name = "core"};
    t.learned = {{mac(1), 48, 20}, {mac(0xE0), 48}, {mac(2), 47, 20}, {mac(3), 5, 20}, {mac(0xE1), 47}};
    t.ifName = {{5, "Gi1/0/5"}, {47, "Gi1/0/47"}, {48, "Gi1/0/48"}};
    t.ownMacs = {mac(0xC0)};
    t.neighbours = {{48, {"edge", "Gi0/1", "10.0.0.9"}}, {47, {"closet-7", "port 24", ""}}};
    return t;
}
Tables edge() {
    Tables t{.address = "10.0.0.9", .name = "edge"};
    t.learned = {{mac(1), 3, 20}, {mac(0xC0), 1}, {mac(2), 1, 20}, {mac(3), 1, 20}};
    t.ifName = {{1, "Gi0/1"}, {3, "Gi0/3"}};
    t.ownMacs = {mac(0xE0)};
    return t;
}

TEST(SwitchMapping, UplinksLeadToTheRightSwitch) {
    const std::map<std::string, Mac> cameras = {{"cam1", mac(1)}, {"cam2", mac(2)}, {"cam3", mac(3)}};
    const std::string unlistedLine =
        "插孔 Gi1/0/47 后面还有一台交换机（closet-7），不在列表里。把它的地址加进列表，才能查到它后面的摄像机。";
    struct Case {
        const char* what;
        std::vector<Tables> switches;
        std::map<std::string, Port> expected;
        std::vector<switches::Problem> problems;
        std::vector<std::string> listed = {};
    };
    Port behindCloset = port("10.0.0.1", "core", "Gi1/0/47", true, 20);
    behindCloset.behind = switches::Behind{"closet-7", "port 24", ""};
    Tables edgeWithoutOwnMac = edge();
    edgeWithoutOwnMac.ownMacs.clear();  // the core's LLDP alone marks Gi1/0/48
    Tables coreWithoutLldp = core();
    coreWithoutLldp.neighbours.erase(48);  // the edge's MAC alone marks it
    Tables crowdedEdge = edge();
    for (int i = 0x10; i < 0x20; ++i) crowdedEdge.learned.push_back({mac(i), 3});  // more MACs than the uplink
    const Case cases[] = {
        {"both switches, either order",
         {edge(), core()},
         {{"cam1", port("10.0.0.9", "edge", "Gi0/3", false, 20)},
          {"cam2", behindCloset},
          {"cam3", port("10.0.0.1", "core", "Gi1/0/5", false, 20)}},
         {{"10.0.0.1", unlistedLine}}},
        {"LLDP alone", {core(), edgeWithoutOwnMac}, {}, {}},
        {"the edge's own MAC alone", {coreWithoutLldp, edge()}, {}, {}},
        {"a crowded edge port still beats the uplink", {core(), crowdedEdge}, {}, {}},
        {"the edge unread: the camera stays on the uplink, shared",
         {core()},
         {{"cam1", port("10.0.0.1", "core", "Gi1/0/48", true, 20)},
          {"cam2", behindCloset},
          {"cam3", port("10.0.0.1", "core", "Gi1/0/5", false, 20)}},
         {{"10.0.0.1", unlistedLine}},
         {"10.0.0.1", "10.0.0.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto placement = switches::findPorts(cameras, c.switches, c.listed);
        auto reversed = c.switches;
        std::ranges::reverse(reversed);
        EXPECT_EQ(switches::findPorts(cameras, reversed, c.listed).ports, placement.ports);
        if (c.expected.empty()) {
            // Camera 1 on the edge's port, whatever marked the uplink.
            ASSERT_TRUE(placement.ports.contains("cam1"));
            EXPECT_EQ(placement.ports.at("cam1").switchAddress, "10.0.0.9");
            EXPECT_EQ(placement.ports.at("cam1").port, "Gi0/3");
            continue;
        }
        EXPECT_EQ(placement.ports, c.expected);
        EXPECT_EQ(placement.problems, c.problems);
    }
}

TEST(SwitchMapping, TiesDoNotFollowTheListOrder) {
    // One camera behind a small unmanaged switch that both listed switches
    // see on a port with two MACs: the same answer in either order.
    Tables a{.address = "10.0.0.20", .name = "a"}, b{.address = "10.0.0.3", .name = "b"};
    a.learned = {{mac(1), 4}, {mac(8), 4}};
    b.learned = {{mac(1), 6}, {mac(9), 6}};
    const std::map<std::string, Mac> cameras = {{"cam1", mac(1)}};
    auto forwards = switches::findPorts(cameras, {a, b}).ports;
    auto backwards = switches::findPorts(cameras, {b, a}).ports;
    EXPECT_EQ(forwards, backwards);
    EXPECT_EQ(forwards.at("cam1"), port("10.0.0.3", "b", "6", true));
}

TEST(SwitchMapping, TargetsWithOneMac) {
    // A routed camera VLAN: the computer knows only the gateway's MAC for
    // .5 and .6, so their MACs come from the core's ARP table; .7 answers
    // proxy ARP with the same MAC as .8.
    Tables t{.address = "10.0.0.1", .name = "core"};
    t.learned = {{mac(5), 5}, {mac(6), 6}, {mac(7), 7}};
    t.arp = {{"10.1.0.5", mac(5)}, {"10.1.0.6", mac(6)}, {"10.1.0.9", mac(0x55)}};
    const std::vector<std::string> targets = {"10.1.0.5", "10.1.0.6", "10.1.0.7", "10.1.0.8", "10.1.0.9"};
    const std::map<std::string, Mac> computer = {{"10.1.0.6", mac(0x66)}, {"10.1.0.7", mac(7)}, {"10.1.0.8", mac(7)}};
    auto macs = switches::targetMacs(targets, computer, {t});
    // The computer's table wins; an ARP-only MAC no forwarding table holds is dropped.
    const std::map<std::string, Mac> expectedMacs = {
        {"10.1.0.5", mac(5)}, {"10.1.0.6", mac(0x66)}, {"10.1.0.7", mac(7)}, {"10.1.0.8", mac(7)}};
    EXPECT_EQ(macs, expectedMacs);

    auto ports = switches::findPorts(macs, {t}).ports;
    EXPECT_EQ(ports.at("10.1.0.5"), port("10.0.0.1", "core", "5", false));
    EXPECT_FALSE(ports.contains("10.1.0.6"));
    Port seven = port("10.0.0.1", "core", "7", true);
    seven.sameMacAs = {"10.1.0.8"};
    EXPECT_EQ(ports.at("10.1.0.7"), seven);
    seven.sameMacAs = {"10.1.0.7"};
    EXPECT_EQ(ports.at("10.1.0.8"), seven);
}

TEST(SwitchMapping, MacTexts) {
    EXPECT_EQ(switches::macText(Mac{0x0a, 0xbc, 0, 1, 0xff, 0x10}), "0a:bc:00:01:ff:10");
    EXPECT_EQ(switches::parseMac("0A-bc-00-01-ff-10"), (Mac{0x0a, 0xbc, 0, 1, 0xff, 0x10}));
    for (auto bad : {"", "0a:bc:00:01:ff", "0a:bc:00:01:ff:1g", "0a:bc:00:01:ff:100", "0a.bc.00.01.ff.10"})
        EXPECT_FALSE(switches::parseMac(bad)) << bad;
}

TEST(NeighbourTable, KeepsCompleteEntriesOfTheTargets) {
    const char* text =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.77.11    0x1         0x2         02:aa:00:00:00:01     *        vlbr0\n"
        "192.168.77.12    0x1         0x0         00:00:00:00:00:00     *        vlbr0\n"
        "192.168.77.13    0x1         0x2         00:00:00:00:00:00     *        vlbr0\n"
        "192.168.77.14    0x1         0x6         02:AA:00:00:00:04     *        vlbr0\n"
        "192.168.77.15    0x1         0x2         02:aa:00:00:00:05     *        vlbr0\n"
        "192.168.77.16    0x1         junk        02:aa:00:00:00:06     *        vlbr0\n"
        "truncated line\n";
    auto found = switches::parseProcArp(
        text, {"192.168.77.11", "192.168.77.12", "192.168.77.13", "192.168.77.14", "192.168.77.16", "192.168.77.99"});
    const std::map<std::string, Mac> expected = {
        {"192.168.77.11", Mac{2, 0xaa, 0, 0, 0, 1}},
        {"192.168.77.14", Mac{2, 0xaa, 0, 0, 0, 4}},
    };
    EXPECT_EQ(found, expected);  // .15 is not a target
}

}  // namespace
