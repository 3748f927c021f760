// The platform-neutral part of the neighbour table (see neighbours.hpp).
#include "switches/neighbours.hpp"

#include <charconv>
#include <set>
#include <sstream>

namespace switches {

std::map<std::string, Mac> parseProcArp(std::string_view text, const std::vector<std::string>& addresses) {
    const std::set<std::string_view> wanted(addresses.begin(), addresses.end());
    std::map<std::string, Mac> found;
    std::istringstream lines{std::string(text)};
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        // IP address, HW type, Flags, HW address, Mask, Device
        std::istringstream fields(line);
        std::string address, type, flags, hw;
        if (!(fields >> address >> type >> flags >> hw)) continue;
        if (!wanted.contains(address)) continue;
        // Flags as "0x2": 0 marks an entry still being resolved.
        unsigned flagBits = 0;
        std::string_view digits(flags);
        if (digits.starts_with("0x")) digits.remove_prefix(2);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), flagBits, 16);
        if (error != std::errc{} || end != digits.data() + digits.size()) continue;
        auto mac = parseMac(hw);
        if (flagBits == 0 || !mac || *mac == Mac{}) continue;
        found[address] = *mac;
    }
    return found;
}

}  // namespace switches
