// What the switches' tables say about the cameras: pure, any thread.
//
// A switch's forwarding tables map MAC addresses to ports, whose names the
// crew reads on the switch's front. A port is an uplink when another
// listed switch's own MAC was learned on it or its LLDP neighbour is a
// bridge or a router; a camera is never placed on an uplink when some
// switch has it on another port. Among the rest, a port that learned one
// MAC is the camera's own; where every port it was seen on learned several
// (a small unmanaged switch in front of it), the one with the fewest MACs
// is nearest to it, and the answer says the port is shared.
#pragma once

#include "switches/mac.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace switches {

// One entry of a forwarding table, its bridge port already turned into an
// interface number (ifIndex; the bridge port itself where the switch gives
// no ifIndex for it).
struct Learned {
    // The table an entry was read from, to ask for it alone again.
    enum class Table : std::uint8_t { bridge, qBridge, vlanInstance };

    Mac mac{};
    std::int64_t port = 0;
    std::optional<int> vlan;  // where the table says
    Table table = Table::bridge;
    std::int64_t bridgePort = 0;  // as the table gave it
    std::int64_t instance = 0;    // qBridge: the FDB id; vlanInstance: the VLAN

    bool operator==(const Learned&) const = default;
};

// A switch or router on the far end of a port, as its LLDP says.
struct Neighbour {
    std::string name;     // its sysName
    std::string port;     // its port towards this switch
    std::string address;  // its management address; may be empty

    bool operator==(const Neighbour&) const = default;
};

// What was read from one switch.
struct Tables {
    std::string address;                              // the switch's address
    std::string name;                                 // sysName; may be empty
    std::vector<Learned> learned;                     // counted entries only
    std::map<std::int64_t, std::string> ifName;       // ifIndex -> ifName
    std::map<std::int64_t, std::string> ifDescr;      // ifIndex -> ifDescr
    std::set<Mac> ownMacs;                            // the bridge's and its interfaces'
    std::map<std::string, Mac> arp;                   // address -> MAC, from its ARP table
    std::map<std::int64_t, Neighbour> neighbours;     // port -> bridge or router on it
    std::vector<std::string> notes;                   // problem lines of a read that still counts
    // Bridge port -> ifIndex per bridge instance (0: the default one; else
    // a Catalyst's VLAN), for an entry asked for again that moved.
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> ifIndexOfBridgePort;
};

// A switch behind an uplink, not in the list.
struct Behind {
    std::string name;
    std::string port;
    std::string address;

    bool operator==(const Behind&) const = default;
};

// Where one camera's cable is.
struct Port {
    std::string switchAddress;
    std::string switchName;
    std::string port;
    bool shared = false;
    std::optional<int> vlan;
    std::optional<Behind> behind;
    std::vector<std::string> sameMacAs;  // other targets with this MAC, sorted

    bool operator==(const Port&) const = default;
};

// A line for the crew about one switch.
struct Problem {
    std::string switchAddress;
    std::string message;

    bool operator==(const Problem&) const = default;
};

inline constexpr std::string_view unlistedSwitchMessage =
    "插孔 %s 后面还有一台交换机（%s），不在列表里。把它的地址加进列表，才能查到它后面的摄像机。";

// The port's name on a switch: ifName, else ifDescr, else the number.
std::string portName(const Tables& tables, std::int64_t port);

struct Placement {
    std::map<std::string, Port> ports;  // camera address -> port
    std::vector<Problem> problems;      // unlisted switches behind uplinks
};

// The MAC of each target: the computer's own neighbour table first, else
// a switch's ARP table when some forwarding table holds that MAC.
std::map<std::string, Mac> targetMacs(const std::vector<std::string>& targets,
                                      const std::map<std::string, Mac>& computerMacs,
                                      const std::vector<Tables>& switches);

// The port of each target whose MAC is known and was learned on one of the
// switches (in any order: the answer does not depend on it). Targets that
// share one MAC are each given as shared, naming the others. `listed`
// names the crew's switches that could not be read: a neighbour there is
// not an unlisted switch.
Placement findPorts(const std::map<std::string, Mac>& cameraMacs, const std::vector<Tables>& switches,
                    const std::vector<std::string>& listed = {});

}  // namespace switches
