/*
 * Moves devices from probe results in two ways: discovery results one at a time, each reporting
 * whether the snapshot changed, and a whole watch round. The round's results are sorted into
 * device order before states and miss counts change and its down and up events are recorded.
 */
#include "monitor/round.hpp"

#include <algorithm>

bool applyDiscovery(Snapshot& snapshot, const Observation& o, std::int64_t now) {
    Device& d = (*snapshot.devices)[static_cast<std::size_t>(o.index)];
    bool changed = !d.checked;
    d.checked = true;
    if (o.err) {
        changed = changed || snapshot.problem != o.err->message;
        snapshot.problem = o.err->message;
    } else if (o.up && d.state == DeviceState::unknown) {
        d.state = DeviceState::online;
        d.last = now;
        changed = true;
    }
    return changed;
}

void applyRound(Snapshot& snapshot, std::vector<Observation> results, std::int64_t t, std::int64_t& lastEventId) {
    // Sorting by index puts the addresses of each event in device order.
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    std::vector<std::string> down, up;
    auto& devices = *snapshot.devices;
    for (const auto& o : results) {
        if (o.index < 0 || static_cast<std::size_t>(o.index) >= devices.size()) continue;
        Device& d = devices[static_cast<std::size_t>(o.index)];
        if (o.err) {
            snapshot.problem = o.err->message;
            // An error is not a miss, so it also clears the miss count.
            d.misses = 0;
        } else if (o.up) {
            if (d.state == DeviceState::offline) up.push_back(d.ip);
            d.state = DeviceState::online;
            d.last = t;
            d.misses = 0;
        } else {
            ++d.misses;
            // With two misses needed, an online device that misses one round stays online and goes
            // offline at the second; an unknown device never goes offline here.
            if (d.state == DeviceState::online && d.misses >= missesToOffline) {
                d.state = DeviceState::offline;
                down.push_back(d.ip);
            }
        }
    }
    auto& events = *snapshot.events;
    auto record = [&](EventKind kind, std::vector<std::string>& ips) {
        if (ips.empty()) return;
        events.push_back(Event{.id = ++lastEventId, .kind = kind, .at = t, .ips = std::move(ips)});
        if (events.size() > maxEvents)
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - maxEvents));
    };
    // Down is recorded before up: with lastEventId 7 and both lists filled, down gets id 8 and up
    // gets 9. Events beyond the newest 300 are dropped from the front.
    record(EventKind::down, down);
    record(EventKind::up, up);
    snapshot.lastRound = t;
}
