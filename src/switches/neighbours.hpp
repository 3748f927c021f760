// The computer's neighbour (ARP) table: the MAC address behind each camera
// address that answered lately. Read on the lookup's thread; no state.
#pragma once

#include "switches/mac.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace switches {

// The MAC address of each of `addresses` (canonical dotted quads) that the
// table holds complete; the others are left out. An unreadable table gives
// an empty map: the lookup then finds no camera, which is what the crew
// would see anyway. Each platform has its own (neighbours_posix.cpp,
// neighbours_windows.cpp).
std::map<std::string, Mac> readNeighbours(const std::vector<std::string>& addresses);

// The entries of Linux's /proc/net/arp text for the given addresses,
// skipping incomplete ones (flags 0, or an all-zero MAC).
std::map<std::string, Mac> parseProcArp(std::string_view text, const std::vector<std::string>& addresses);

}  // namespace switches
