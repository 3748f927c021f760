// The real probe of this platform: the target's method picks the TCP test
// or the ICMP test.
#pragma once

#include "probe/probe.hpp"

ProbeResult nativeProbe(const SessionContext& context, const ProbeTarget& target);
#ifndef _WIN32
// The same tests as `nativeProbe`, started without holding a thread (Linux
// and macOS: the probe loop sends, waits and hands the result on).
void startNativeProbe(const SessionContext& context, const ProbeTarget& target, ProbeDone done);
#endif
// This platform's probes: `startNativeProbe` where it exists, else `nativeProbe`.
Prober nativeProber();
