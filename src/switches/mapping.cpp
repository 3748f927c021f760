// The switch tables turned into ports (see mapping.hpp).
#include "switches/mapping.hpp"

#include "address/address.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <tuple>

namespace switches {

namespace {

// Switches compared by their address as a number, so that no answer
// depends on the order of the crew's list.
std::uint32_t addressOrder(const std::string& address) { return parseAddress(address).value_or(0); }

struct Candidate {
    std::size_t switchAt = 0;
    std::int64_t port = 0;
    std::optional<int> vlan;
    std::size_t macs = 0;  // distinct MACs learned on the port
    bool uplink = false;
    const Neighbour* unlisted = nullptr;  // an unlisted switch on the far end
};

// Everything the switches say, gathered once for every camera.
class Seen {
public:
    explicit Seen(const std::vector<Tables>& switches, const std::vector<std::string>& listed = {})
        : switches_(switches), perSwitch_(switches.size()) {
        std::set<std::string> listedAddresses(listed.begin(), listed.end()), listedNames;
        for (const auto& t : switches) {
            listedAddresses.insert(t.address);
            if (!t.name.empty()) listedNames.insert(t.name);
        }
        for (std::size_t s = 0; s < switches.size(); ++s) {
            auto& mine = perSwitch_[s];
            for (const auto& entry : switches[s].learned) {
                mine.macsOnPort[entry.port].insert(entry.mac);
                auto& vlan = mine.portsOfMac[entry.mac][entry.port];
                if (!vlan || (entry.vlan && *entry.vlan < *vlan)) vlan = entry.vlan;
            }
            for (const auto& [port, neighbour] : switches[s].neighbours) {
                mine.uplinks.insert(port);
                bool listed = (!neighbour.address.empty() && listedAddresses.contains(neighbour.address)) ||
                              (!neighbour.name.empty() && listedNames.contains(neighbour.name));
                if (!listed) mine.unlisted[port] = &neighbour;
            }
        }
        // A port that learned another listed switch's own MAC leads to it.
        for (std::size_t s = 0; s < switches.size(); ++s)
            for (std::size_t other = 0; other < switches.size(); ++other) {
                if (other == s) continue;
                for (const auto& own : switches[other].ownMacs) {
                    auto found = perSwitch_[s].portsOfMac.find(own);
                    if (found == perSwitch_[s].portsOfMac.end()) continue;
                    for (const auto& [port, vlan] : found->second) perSwitch_[s].uplinks.insert(port);
                }
            }
    }

    std::vector<Candidate> candidates(const Mac& mac) const {
        std::vector<Candidate> found;
        for (std::size_t s = 0; s < switches_.size(); ++s) {
            const auto& mine = perSwitch_[s];
            auto ports = mine.portsOfMac.find(mac);
            if (ports == mine.portsOfMac.end()) continue;
            for (const auto& [port, vlan] : ports->second) {
                auto unlisted = mine.unlisted.find(port);
                found.push_back({s, port, vlan, mine.macsOnPort.at(port).size(), mine.uplinks.contains(port),
                                 unlisted == mine.unlisted.end() ? nullptr : unlisted->second});
            }
        }
        return found;
    }

    // Fewest MACs first; then the switch's address and the port, never the list's order.
    bool nearer(const Candidate& a, const Candidate& b) const {
        return std::tuple(a.macs, addressOrder(switches_[a.switchAt].address), a.port) <
               std::tuple(b.macs, addressOrder(switches_[b.switchAt].address), b.port);
    }

    bool holds(const Mac& mac) const {
        return std::ranges::any_of(perSwitch_, [&](const auto& mine) { return mine.portsOfMac.contains(mac); });
    }

private:
    struct PerSwitch {
        std::map<std::int64_t, std::set<Mac>> macsOnPort;
        std::map<Mac, std::map<std::int64_t, std::optional<int>>> portsOfMac;  // port -> its VLAN
        std::set<std::int64_t> uplinks;
        std::map<std::int64_t, const Neighbour*> unlisted;
    };
    const std::vector<Tables>& switches_;
    std::vector<PerSwitch> perSwitch_;
};

std::string neighbourWords(const Neighbour& n) {
    if (n.name.empty()) return n.address;
    return n.address.empty() ? n.name : n.name + "，" + n.address;
}

}  // namespace

std::string portName(const Tables& tables, std::int64_t port) {
    for (const auto* names : {&tables.ifName, &tables.ifDescr}) {
        auto name = names->find(port);
        if (name != names->end() && !name->second.empty()) return name->second;
    }
    return std::to_string(port);
}

std::map<std::string, Mac> targetMacs(const std::vector<std::string>& targets,
                                      const std::map<std::string, Mac>& computerMacs,
                                      const std::vector<Tables>& switches) {
    Seen seen(switches);
    std::vector<const Tables*> byAddress;
    for (const auto& t : switches) byAddress.push_back(&t);
    std::ranges::sort(byAddress, {}, [](const Tables* t) { return addressOrder(t->address); });
    std::map<std::string, Mac> macs;
    for (const auto& target : targets) {
        if (auto own = computerMacs.find(target); own != computerMacs.end()) {
            macs[target] = own->second;
            continue;
        }
        // A router's ARP entry may be stale or proxied: it counts only for
        // a MAC some switch has in its forwarding table.
        for (const auto* t : byAddress) {
            auto entry = t->arp.find(target);
            if (entry != t->arp.end() && seen.holds(entry->second)) {
                macs[target] = entry->second;
                break;
            }
        }
    }
    return macs;
}

Placement findPorts(const std::map<std::string, Mac>& cameraMacs, const std::vector<Tables>& switches,
                    const std::vector<std::string>& listed) {
    Seen seen(switches, listed);
    std::map<Mac, std::vector<std::string>> camerasOfMac;
    for (const auto& [camera, mac] : cameraMacs) camerasOfMac[mac].push_back(camera);

    Placement placement;
    std::set<std::pair<std::size_t, std::int64_t>> reported;
    for (const auto& [mac, cameras] : camerasOfMac) {
        auto candidates = seen.candidates(mac);
        if (candidates.empty()) continue;
        auto best = [&](auto&& keep) -> const Candidate* {
            const Candidate* chosen = nullptr;
            for (const auto& c : candidates)
                if (keep(c) && (!chosen || seen.nearer(c, *chosen))) chosen = &c;
            return chosen;
        };
        const Candidate* chosen = best([](const Candidate& c) { return !c.uplink; });
        // Seen only on uplinks: behind a switch the list lacks, if one is
        // on the far end of such an uplink; else the nearest uplink.
        if (!chosen) chosen = best([](const Candidate& c) { return c.unlisted != nullptr; });
        if (!chosen) chosen = best([](const Candidate&) { return true; });

        const Tables& at = switches[chosen->switchAt];
        Port port{at.address, at.name, portName(at, chosen->port), chosen->macs > 1 || chosen->uplink, chosen->vlan};
        if (chosen->unlisted) {
            const Neighbour& n = *chosen->unlisted;
            port.behind = Behind{n.name, n.port, n.address};
            port.shared = true;
            if (reported.emplace(chosen->switchAt, chosen->port).second)
                placement.problems.push_back(
                    {at.address, fill(fill(std::string(unlistedSwitchMessage), port.port), neighbourWords(n))});
        }
        // Targets behind one MAC (proxy ARP, a MAC-rewriting bridge, two
        // cameras on one factory default): none of them is alone on it.
        std::vector<std::string> sorted = cameras;
        std::ranges::sort(sorted, {}, addressOrder);
        for (const auto& camera : sorted) {
            Port mine = port;
            if (sorted.size() > 1) {
                mine.shared = true;
                for (const auto& other : sorted)
                    if (other != camera) mine.sameMacAs.push_back(other);
            }
            placement.ports.emplace(camera, std::move(mine));
        }
    }
    std::ranges::sort(placement.problems, {}, [](const Problem& p) { return addressOrder(p.switchAddress); });
    return placement;
}

}  // namespace switches
