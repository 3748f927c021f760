// The native probe: picks the test by the plan's method.
#include "probe/probe.hpp"

ProbeResult nativeProbe(const SessionContext& context, const std::string& address, const Config& plan) {
    if (plan.method == "tcp") return tcpProbe(context, address, plan.port);
    return ping(address);  // "icmp" and any other text
}
