// A probe answers one question for one address: does the camera behind it
// answer right now? (Interface draft: the engine's owner completes it.)
#pragma once

#include "common/result.hpp"
#include "monitor/plan.hpp"

#include <functional>
#include <optional>
#include <string>

class SessionContext;

struct ProbeResult {
    bool up = false;
    std::optional<Error> error;  // only when the test can not be made on this computer
};

using Probe =
    std::function<ProbeResult(const SessionContext& context, const std::string& address, const Config& plan)>;

// The real probe: TCP connect for method "tcp", ICMP echo for anything else.
ProbeResult nativeProbe(const SessionContext& context, const std::string& address, const Config& plan);
