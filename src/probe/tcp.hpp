// The TCP test: an IPv4 connect to address:port that gives up after 700 ms
// or when the session ends. Never an error; port 0 is never up.
#pragma once

#include "probe/probe.hpp"

ProbeResult tcpProbe(const SessionContext& context, Address address, std::uint16_t port);
#ifndef _WIN32
// The same, started on the probe loop.
void startTcpProbe(const SessionContext& context, Address address, std::uint16_t port, ProbeDone done);

// The TCP test with its socket watched by the probe loop on its own: what
// `startTcpProbe` does where it has no shared set of attempts (macOS), and
// on Linux only when none can be made. Tests run both.
void startTcpProbeOnItsOwn(const SessionContext& context, Address address, std::uint16_t port, ProbeDone done);
#endif
