// The scan plan a session is started with, and its expansion into the
// ordered list of addresses to watch.
#pragma once

#include "address/address.hpp"
#include "common/result.hpp"
#include "probe/probe.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json {
class Writer;
struct Value;
}  // namespace json

// How the crew gave the addresses.
enum class PlanMode { range, list };

struct ScanPlan {
    std::optional<PlanMode> mode;                   // "range" or "list"; none for any other text
    std::string start;                              // range mode
    std::string end;                                // range mode
    std::optional<std::vector<std::string>> ips;    // list mode; absent when not sent
    std::optional<ProbeMethod> method;              // "icmp" or "tcp"; none for any other text
    std::int64_t port = 0;                          // for tcp
};

// The plan as JSON; `ips` is left out when absent or empty, a mode or
// method that is none is written as "".
void writeJson(json::Writer& w, const ScanPlan& plan);
// Strict reading of a request body's plan (unknown members refused). A
// mode or method text the plan does not know reads as none, which
// `targets` refuses with its own message.
bool readJson(const json::Value& v, ScanPlan& plan);

inline constexpr std::size_t maxTargets = 512;

// Checks a plan and expands it into 1 to 512 private addresses in
// ascending order, or refuses it with one user-facing message.
Result<std::vector<Address>> targets(const ScanPlan& plan);

// What each probe of a checked plan tests at `address`.
ProbeTarget probeTarget(const ScanPlan& plan, Address address);
