// The engine's state as the page sees it: the watched devices, the events
// of the watch rounds, the plan and run flags, and its JSON form.
#pragma once

#include "address/address.hpp"
#include "monitor/plan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json {
class Writer;
}

// What the engine knows of a device: nothing yet, or how it last answered.
enum class DeviceState { unknown, online, offline };

// One watched address.
struct Device {
    std::string ip;                          // canonical dotted quad
    Address address = 0;                     // the same, as probes take it; not serialised
    DeviceState state = DeviceState::unknown;
    std::int64_t last = 0;                   // ms since the epoch of the last answer; 0 before
    bool checked = false;                    // discovery has tested it in this session
    std::int64_t misses = 0;                 // consecutive missed watch rounds; not serialised
};

// Which way a round moved its devices.
enum class EventKind { down, up };

// One event of a watch round.
struct Event {
    std::int64_t id = 0;
    EventKind kind = EventKind::down;
    std::int64_t at = 0;            // the round time, ms since the epoch
    std::vector<std::string> ips;   // in device order, never empty
};

// The state GET /api/state reports, members in this order.
struct Snapshot {
    std::int64_t session = 0;
    std::string runID;
    bool running = false;
    bool ready = false;
    ScanPlan config;
    std::optional<std::vector<Device>> devices;  // null before the first session
    std::optional<std::vector<Event>> events;    // null before the first session
    std::string problem;
    std::int64_t lastRound = 0;
};

void writeJson(json::Writer& w, const Snapshot& snapshot);

// A run id: nanoseconds since the epoch in base 36, lower case.
std::string runIdFor(std::int64_t nanos);
