// The rules that move a snapshot's devices: one discovery result at a time,
// and a watch round as a whole. Pure functions of the snapshot and the
// results; the engine calls them under its lock.
#pragma once

#include "common/result.hpp"
#include "monitor/state.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// One probe result inside a pass.
struct Observation {
    std::int64_t index = 0;  // the device's position in the snapshot
    bool up = false;
    std::optional<Error> err;
};

inline constexpr std::size_t maxEvents = 300;
inline constexpr std::int64_t missesToOffline = 2;

// Applies one discovery result found at time `now`: the device is checked,
// an unknown device that answered goes online, an error becomes the
// problem. True when the snapshot changed.
bool applyDiscovery(Snapshot& snapshot, const Observation& result, std::int64_t now);

// Applies one complete watch round at time t: states, misses, the "down"
// and "up" events (ids after `lastEventId`, which it advances; at most
// `maxEvents` kept) and the round time.
void applyRound(Snapshot& snapshot, std::vector<Observation> results, std::int64_t t, std::int64_t& lastEventId);
