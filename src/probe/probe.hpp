// A probe answers one question for one address: does the camera behind it
// answer right now? The values every probe shares, and the one way to wait
// for a probe that holds no thread.
#pragma once

#include "address/address.hpp"
#include "common/result.hpp"
#include "common/session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

// The two tests a crew can pick.
enum class ProbeMethod { icmp, tcp };

// What one probe tests: the address, the test, and for TCP the port.
struct ProbeTarget {
    Address address = 0;
    ProbeMethod method = ProbeMethod::icmp;
    std::uint16_t port = 0;  // for tcp
};

struct ProbeResult {
    bool up = false;
    std::optional<Error> error;  // only when the test can not be made on this computer
};

// A probe that holds its thread until the result is in.
using Probe = std::function<ProbeResult(const SessionContext& context, const ProbeTarget& target)>;

// A probe that holds no thread while it waits: it starts the test and
// returns at once; `done` gets the result exactly once, on any thread, as a
// rule later (a result known at once may come before the call returns).
using ProbeDone = std::function<void(ProbeResult)>;
using ProbeStart = std::function<void(const SessionContext& context, const ProbeTarget& target, ProbeDone done)>;

// The probes a `Monitor` makes: `start` where the platform can probe
// without a thread per probe, else `blocking` on the passes' workers.
struct Prober {
    Prober(Probe blocking) : blocking(std::move(blocking)) {}
    Prober(ProbeStart start) : start(std::move(start)) {}
    Probe blocking;
    ProbeStart start;
};

// Both tests give up after this long.
inline constexpr std::chrono::milliseconds probeTimeout{700};

inline constexpr const char* noEchoHandle = "电脑没能发出探测。点“换个查法”，用摄像机已开启的服务来查";
inline constexpr const char* echoRefused = "电脑没能用常用办法查。请点“换个查法”";

// Starts a probe through `start` and waits for its result. Never call it
// on the probe loop's own thread.
ProbeResult waitForResult(const std::function<void(ProbeDone)>& start);
