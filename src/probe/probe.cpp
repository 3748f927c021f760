// The native probe: picks the test by the plan's method.
#include "probe/probe.hpp"

#include <future>
#include <memory>

ProbeResult nativeProbe(const SessionContext& context, const std::string& address, const Config& plan) {
    if (plan.method == "tcp") return tcpProbe(context, address, plan.port);
    return ping(address);  // "icmp" and any other text
}

#ifndef _WIN32
void startNativeProbe(const SessionContext& context, const std::string& address, const Config& plan,
                      ProbeDone done) {
    if (plan.method == "tcp") return startTcpProbe(context, address, plan.port, std::move(done));
    startPing(address, std::move(done));
}
#endif

Prober nativeProber() {
#ifdef _WIN32
    return Prober(nativeProbe);  // the Windows echo helper holds its thread anyway
#else
    return Prober(startNativeProbe);
#endif
}

ProbeResult waitForResult(const std::function<void(ProbeDone)>& start) {
    // The promise belongs to the callback, so it outlives the hand-over
    // even when the waiter wakes and returns at once.
    auto result = std::make_shared<std::promise<ProbeResult>>();
    auto arrived = result->get_future();
    start([result](ProbeResult r) { result->set_value(std::move(r)); });
    return arrived.get();
}
