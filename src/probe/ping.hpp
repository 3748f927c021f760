// The ICMP test, over this platform's echo layer or a given one.
#pragma once

#include "probe/echo.hpp"
#include "probe/probe.hpp"

ProbeResult ping(Address address);
#ifndef _WIN32
// The same, started on the probe loop.
void startPing(Address address, ProbeDone done);
#endif

// `ping` over a given echo layer.
ProbeResult pingWith(const echo::Layer& layer, Address address);
// `startPing` over a given echo layer, which must have `start`.
void startPingWith(const echo::Layer& layer, Address address, ProbeDone done);
