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

// A probe that holds its thread until the result is in.
using Probe =
    std::function<ProbeResult(const SessionContext& context, const std::string& address, const Config& plan)>;

// A probe that holds no thread while it waits: it starts the test and
// returns at once; `done` gets the result exactly once, on any thread, as a
// rule later (a result known at once may come before the call returns).
using ProbeDone = std::function<void(ProbeResult)>;
using ProbeStart = std::function<void(const SessionContext& context, const std::string& address, const Config& plan,
                                      ProbeDone done)>;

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

// The real probe: the TCP test for method "tcp" exactly, the ICMP test for
// any other method text.
ProbeResult nativeProbe(const SessionContext& context, const std::string& address, const Config& plan);
#ifndef _WIN32
// The same tests as `nativeProbe`, started without holding a thread (Linux
// and macOS: the probe loop sends, waits and hands the result on).
void startNativeProbe(const SessionContext& context, const std::string& address, const Config& plan,
                      ProbeDone done);
#endif
// This platform's probes: `startNativeProbe` where it exists, else `nativeProbe`.
Prober nativeProber();

// Starts a probe through `start` and waits for its result. Never call it
// on the probe loop's own thread.
ProbeResult waitForResult(const std::function<void(ProbeDone)>& start);

// The TCP test: IPv4 connect to address:port, 700 ms, cut short when the
// context ends. Never an error.
ProbeResult tcpProbe(const SessionContext& context, const std::string& address, std::int64_t port);
#ifndef _WIN32
// The same, started on the probe loop.
void startTcpProbe(const SessionContext& context, const std::string& address, std::int64_t port, ProbeDone done);
#endif

// The ICMP test through this platform's echo layer.
ProbeResult ping(const std::string& address);
#ifndef _WIN32
// The same, started on the probe loop.
void startPing(const std::string& address, ProbeDone done);
#endif
