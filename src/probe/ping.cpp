// The ICMP test, shared by every platform: a handle taken for each ping and
// given back on every path, and the layer's outcome mapped onto the probe's
// three results.
#include "probe/ping.hpp"

namespace {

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

ProbeResult pingWith(const echo::Layer& layer, Address address) {
    echo::Handle* handle = layer.open();
    if (!handle) return {false, Error{noEchoHandle}};
    struct Closer {
        const echo::Layer& layer;
        echo::Handle* handle;
        ~Closer() { layer.close(handle); }
    } closer{layer, handle};

    return resultOf(layer.send(handle, address, echo::requestData, probeTimeout));
}

void startPingWith(const echo::Layer& layer, Address address, ProbeDone done) {
    echo::Handle* handle = layer.open();
    if (!handle) {
        done(ProbeResult{false, Error{noEchoHandle}});
        return;
    }
    // The handle is given back when the outcome is in, on every path.
    layer.start(handle, address, echo::requestData, probeTimeout,
                [&layer, handle, done = std::move(done)](echo::Outcome outcome) {
                    layer.close(handle);
                    done(resultOf(outcome));
                });
}

ProbeResult ping(Address address) { return pingWith(echo::native(), address); }

#ifndef _WIN32
void startPing(Address address, ProbeDone done) { startPingWith(echo::native(), address, std::move(done)); }
#endif
