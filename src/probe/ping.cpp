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

// The probe's three results from the layer's outcome.
ProbeResult resultOf(echo::Outcome outcome) {
    switch (outcome) {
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
    return resultOf(layer.send(handle, *destination, echo::requestData, probeTimeout));
}

void startPingWith(const echo::Layer& layer, const std::string& address, ProbeDone done) {
    echo::Handle* handle = layer.open();
    if (!handle) {
        done(ProbeResult{false, Error{noEchoHandle}});
        return;
    }
    auto destination = ipv4Of(address);
    if (!destination) {
        layer.close(handle);
        done(ProbeResult{});
        return;
    }
    // The handle is given back when the outcome is in, on every path.
    layer.start(handle, *destination, echo::requestData, probeTimeout,
                [&layer, handle, done = std::move(done)](echo::Outcome outcome) {
                    layer.close(handle);
                    done(resultOf(outcome));
                });
}

ProbeResult ping(const std::string& address) { return pingWith(echo::native(), address); }

#ifndef _WIN32
void startPing(const std::string& address, ProbeDone done) { startPingWith(echo::native(), address, std::move(done)); }
#endif
