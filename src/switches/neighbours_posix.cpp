// The neighbour table on Linux: /proc/net/arp of the network namespace the
// program runs in.
#include "switches/neighbours.hpp"

#include <fstream>
#include <iterator>

namespace switches {

std::map<std::string, Mac> readNeighbours(const std::vector<std::string>& addresses) {
    std::ifstream in("/proc/net/arp");
    if (!in) return {};
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseProcArp(text, addresses);
}

}  // namespace switches
