// The ICMP test, shared by every platform: a handle taken for each ping and
// given back on every path, and the layer's outcome mapped onto the probe's
// three results.
#include "probe/echo.hpp"

namespace {

// Takes the address of an IPv4 text, or of an IPv4-mapped IPv6 text.
std::optional<Address> ipv4Of(std::string_view text) {
    constexpr std::string_view mapped = "::ffff:";
    if (text.size() > mapped.size()) {
        bool isMapped = true;
        for (std::size_t i = 0; i < mapped.size(); ++i)
            if ((text[i] | 0x20) != mapped[i] && text[i] != mapped[i]) isMapped = false;
        if (isMapped) text.remove_prefix(mapped.size());
    }
    return parseAddress(text);
}

}  // namespace

ProbeResult pingWith(const echo::Layer& layer, const std::string& address) {
    echo::Handle* handle = layer.open();
    if (!handle) return {false, Error{noEchoHandle}};
    struct Closer {
        const echo::Layer& layer;
        echo::Handle* handle;
        ~Closer() { layer.close(handle); }
    } closer{layer, handle};

    auto destination = ipv4Of(address);
    if (!destination) return {};  // never happens with a target list

    switch (layer.send(handle, *destination, echo::requestData, probeTimeout)) {
        case echo::Outcome::reply:
            return {true, std::nullopt};
        case echo::Outcome::accessDenied:
        case echo::Outcome::invalidParameter:
        case echo::Outcome::notSupported:
            return {false, Error{echoRefused}};
        case echo::Outcome::noReply:
        case echo::Outcome::otherFailure:
            break;
    }
    return {};
}

ProbeResult ping(const std::string& address) { return pingWith(echo::native(), address); }
