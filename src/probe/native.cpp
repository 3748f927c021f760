/*
 * Picks the test a target's method asks for, TCP to its port or else the ICMP ping, in a blocking
 * form and, off Windows, a form that holds no thread; `nativeProber` wraps whichever form this
 * platform builds.
 */
#include "probe/native.hpp"

#include "probe/ping.hpp"
#include "probe/tcp.hpp"

ProbeResult nativeProbe(const SessionContext& context, const ProbeTarget& target) {
    switch (target.method) {
        case ProbeMethod::tcp:
            return tcpProbe(context, target.address, target.port);
        case ProbeMethod::icmp:
            break;
    }
    // Reached for icmp and for any value the switch does not name.
    return ping(target.address);
}

#ifndef _WIN32
void startNativeProbe(const SessionContext& context, const ProbeTarget& target, ProbeDone done) {
    switch (target.method) {
        case ProbeMethod::tcp:
            return startTcpProbe(context, target.address, target.port, std::move(done));
        case ProbeMethod::icmp:
            break;
    }
    startPing(target.address, std::move(done));
}
#endif

Prober nativeProber() {
#ifdef _WIN32
    return Prober(nativeProbe);  // the Windows echo helper holds its thread anyway
#else
    return Prober(startNativeProbe);
#endif
}
