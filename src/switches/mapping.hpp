// What the switches' tables say about the cameras: pure, any thread.
//
// A switch's forwarding table maps MAC addresses to bridge ports; the
// bridge's port table maps those to interfaces, whose names the crew reads
// on the switch's front. A port on which the switch learned more than one
// MAC address is shared (an uplink, or a small unmanaged switch with
// several cameras behind it). A camera seen on several switches is given
// where its port is not shared: that is the switch its cable is in. Where
// every port it was seen on is shared, the one with the fewest MACs is
// nearest to it (the small switch in front of it rather than an uplink).
#pragma once

#include "address/address.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace switches {

using Mac = std::array<std::uint8_t, 6>;

// "aa:bb:cc:dd:ee:ff", lower case.
std::string macText(const Mac& mac);
// Six two-digit hex groups split by ':' or '-'; nothing otherwise.
std::optional<Mac> parseMac(std::string_view text);

// One learned entry of a forwarding table.
struct Learned {
    Mac mac{};
    std::int64_t bridgePort = 0;
};

// What was read from one switch.
struct Tables {
    std::string address;                              // the switch's address
    std::string name;                                 // sysName; may be empty
    std::vector<Learned> learned;                     // learned entries only
    std::map<std::int64_t, std::int64_t> ifIndex;     // bridge port -> ifIndex
    std::map<std::int64_t, std::string> ifName;       // ifIndex -> ifName
    std::map<std::int64_t, std::string> ifDescr;      // ifIndex -> ifDescr
};

// Where one camera's cable is.
struct Port {
    std::string switchAddress;
    std::string switchName;
    std::string port;
    bool shared = false;

    bool operator==(const Port&) const = default;
};

// The port's name on a switch: ifName, else ifDescr, else the interface
// number, else (no bridge-to-interface entry) the bridge port number.
std::string portName(const Tables& tables, std::int64_t bridgePort);

// The port of each camera whose MAC address is known and was learned on one
// of the switches: the one with the fewest learned MACs, on a tie the first
// in the list's order (the user's).
// Cameras without a MAC or not seen anywhere are absent.
std::map<std::string, Port> findPorts(const std::map<std::string, Mac>& cameraMacs,
                                      const std::vector<Tables>& switches);

}  // namespace switches
