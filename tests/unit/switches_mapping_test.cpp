// From forwarding tables and the neighbour table to each camera's port.
#include "switches/mapping.hpp"
#include "switches/neighbours.hpp"

#include <gtest/gtest.h>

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
    t.learned = {{mac(1), 1}, {mac(2), 2}, {mac(3), 3}, {mac(4), 3}, {mac(99), 24}, {mac(5), 24}};
    t.ifIndex = {{1, 101}, {2, 102}, {3, 103}, {24, 124}};
    t.ifName = {{101, "Gi1/0/1"}, {103, "Gi1/0/3"}, {124, "Gi1/0/24"}};
    t.ifDescr = {{101, "GigabitEthernet1/0/1"}, {102, "GigabitEthernet1/0/2"}};
    return t;
}

// Switch B: camera 5 on its own port (listed once per VLAN), and its uplink.
Tables switchB() {
    Tables t{.address = "10.0.0.3", .name = "edge-b"};
    t.learned = {{mac(5), 7}, {mac(5), 7}, {mac(1), 1}, {mac(2), 1}, {mac(99), 1}};
    t.ifIndex = {{7, 7}};  // bridge port 1 has no interface entry
    return t;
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
         {{"cam1", {"10.0.0.2", "core-a", "Gi1/0/1", false}},
          {"cam2", {"10.0.0.2", "core-a", "GigabitEthernet1/0/2", false}},  // no ifName: ifDescr
          {"cam3", {"10.0.0.2", "core-a", "Gi1/0/3", true}},
          {"cam4", {"10.0.0.2", "core-a", "Gi1/0/3", true}},
          {"cam5", {"10.0.0.2", "core-a", "Gi1/0/24", true}}}},
        {"the unshared port wins, whichever switch comes first",
         {switchB(), switchA()},
         {{"cam1", {"10.0.0.2", "core-a", "Gi1/0/1", false}},
          {"cam2", {"10.0.0.2", "core-a", "GigabitEthernet1/0/2", false}},
          {"cam3", {"10.0.0.2", "core-a", "Gi1/0/3", true}},
          {"cam4", {"10.0.0.2", "core-a", "Gi1/0/3", true}},
          {"cam5", {"10.0.0.3", "edge-b", "7", false}}}},  // no names: the interface number
        {"no interface entry: the bridge port number",
         {switchB()},
         {{"cam1", {"10.0.0.3", "edge-b", "1", true}},
          {"cam2", {"10.0.0.3", "edge-b", "1", true}},
          {"cam5", {"10.0.0.3", "edge-b", "7", false}}}},
        {"shared everywhere: the port with the fewest MACs",
         {switchB(), []() {
              Tables t = switchA();
              t.learned.push_back({mac(7), 1});  // camera 1's own port now shared too
              return t;
          }()},
         {{"cam1", {"10.0.0.2", "core-a", "Gi1/0/1", true}},
          {"cam2", {"10.0.0.2", "core-a", "GigabitEthernet1/0/2", false}},
          {"cam3", {"10.0.0.2", "core-a", "Gi1/0/3", true}},
          {"cam4", {"10.0.0.2", "core-a", "Gi1/0/3", true}},
          {"cam5", {"10.0.0.3", "edge-b", "7", false}}}},
        {"no switches", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(switches::findPorts(cameras, c.switches), c.expected);
    }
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
