// The TCP test's second way of watching a connect (Linux and macOS).
#pragma once

#include "probe/probe.hpp"

// The TCP test with its socket watched by the probe loop on its own: what
// `startTcpProbe` does where it has no shared set of attempts (macOS), and
// on Linux only when none can be made. Tests run both.
void startTcpProbeOnItsOwn(const SessionContext& context, const std::string& address, std::int64_t port,
                           ProbeDone done);
