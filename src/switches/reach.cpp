// Telling a dead address from a quiet agent (see reach.hpp).
#include "switches/reach.hpp"

#include "address/address.hpp"
#include "probe/ping.hpp"

#include <future>

namespace switches {

// Each address gets its own asynchronous ping, so all of them run at once. Results are collected
// in input order, so reach[i] belongs to addresses[i].
std::vector<Reach> pingAll(const std::vector<std::string>& addresses) {
    std::vector<std::future<ProbeResult>> pings;
    for (const auto& text : addresses) {
        auto address = parsePrivateAddress(text);
        pings.push_back(std::async(std::launch::async, [address] {
            // An address that parsePrivateAddress rejects yields an error, and so unknown.
            return address ? ping(*address) : ProbeResult{false, Error{}};
        }));
    }
    std::vector<Reach> reach;
    for (auto& answer : pings) {
        ProbeResult result = answer.get();
        // An error means the ping itself could not be made, which is not the same as a host that
        // does not answer.
        reach.push_back(result.error ? Reach::unknown : result.up ? Reach::answers : Reach::silent);
    }
    return reach;
}

}  // namespace switches
