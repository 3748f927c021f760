// Telling a dead address from a quiet agent (see reach.hpp).
#include "switches/reach.hpp"

#include "address/address.hpp"
#include "probe/ping.hpp"

#include <future>

namespace switches {

std::vector<std::string> wordSilence(const std::vector<std::string>& addresses, std::string_view fallback) {
    std::vector<std::future<ProbeResult>> pings;
    for (const auto& text : addresses) {
        auto address = parsePrivateAddress(text);
        pings.push_back(std::async(std::launch::async, [address] {
            return address ? ping(*address) : ProbeResult{false, Error{}};
        }));
    }
    std::vector<std::string> words;
    for (auto& answer : pings) {
        ProbeResult result = answer.get();
        if (result.error)
            words.emplace_back(fallback);
        else
            words.emplace_back(result.up ? silentAgentMessage : unreachableSwitchMessage);
    }
    return words;
}

}  // namespace switches
