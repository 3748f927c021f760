// A probe answers one question for one address: does the camera behind it
// answer right now?
#pragma once

#include "common/result.hpp"
#include "monitor/plan.hpp"
#include "monitor/session.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct ProbeResult {
    bool up = false;
    std::optional<Error> error;  // only when the test can not be made on this computer
};

using Probe =
    std::function<ProbeResult(const SessionContext& context, const std::string& address, const Config& plan)>;

// Both tests give up after this long.
inline constexpr std::chrono::milliseconds probeTimeout{700};

inline constexpr const char* noEchoHandle = "电脑没能发出探测。点“换个查法”，用摄像机已开启的服务来查";
inline constexpr const char* echoRefused = "电脑没能用常用办法查。请点“换个查法”";

// The real probe: the TCP test for method "tcp" exactly, the ICMP test for
// any other method text.
ProbeResult nativeProbe(const SessionContext& context, const std::string& address, const Config& plan);

// The TCP test: IPv4 connect to address:port, 700 ms, cut short when the
// context ends. Never an error.
ProbeResult tcpProbe(const SessionContext& context, const std::string& address, std::int64_t port);

// The ICMP test through this platform's echo layer.
ProbeResult ping(const std::string& address);
