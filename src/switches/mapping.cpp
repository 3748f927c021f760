// The switch tables turned into ports (see mapping.hpp).
#include "switches/mapping.hpp"

#include <set>

namespace switches {

std::string macText(const Mac& mac) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : mac) {
        if (!text.empty()) text += ':';
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::optional<Mac> parseMac(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Mac mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        int high = hex(text[i * 3]), low = hex(text[i * 3 + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return mac;
}

std::string portName(const Tables& tables, std::int64_t bridgePort) {
    auto index = tables.ifIndex.find(bridgePort);
    if (index == tables.ifIndex.end()) return std::to_string(bridgePort);
    for (const auto* names : {&tables.ifName, &tables.ifDescr}) {
        auto name = names->find(index->second);
        if (name != names->end() && !name->second.empty()) return name->second;
    }
    return std::to_string(index->second);
}

std::map<std::string, Port> findPorts(const std::map<std::string, Mac>& cameraMacs,
                                      const std::vector<Tables>& switches) {
    // Per switch: the distinct MACs learned on each bridge port, and the
    // ports each MAC was learned on (a VLAN-aware switch lists a MAC once
    // per VLAN).
    struct Seen {
        std::map<std::int64_t, std::set<Mac>> macsOnPort;
        std::map<Mac, std::set<std::int64_t>> portsOfMac;
    };
    std::vector<Seen> seen(switches.size());
    for (std::size_t s = 0; s < switches.size(); ++s)
        for (const auto& entry : switches[s].learned) {
            seen[s].macsOnPort[entry.bridgePort].insert(entry.mac);
            seen[s].portsOfMac[entry.mac].insert(entry.bridgePort);
        }

    std::map<std::string, Port> ports;
    for (const auto& [camera, mac] : cameraMacs) {
        // The port with the fewest MACs is the one nearest the camera: its
        // own (one), a small switch in front of it, then the uplinks.
        std::optional<Port> best;
        std::size_t bestCount = 0;
        for (std::size_t s = 0; s < switches.size(); ++s) {
            auto found = seen[s].portsOfMac.find(mac);
            if (found == seen[s].portsOfMac.end()) continue;
            for (auto bridgePort : found->second) {
                std::size_t count = seen[s].macsOnPort[bridgePort].size();
                if (best && count >= bestCount) continue;
                best = Port{switches[s].address, switches[s].name, portName(switches[s], bridgePort), count > 1};
                bestCount = count;
            }
        }
        if (best) ports.emplace(camera, std::move(*best));
    }
    return ports;
}

}  // namespace switches
