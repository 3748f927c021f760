/*
 * Writes the snapshot as JSON, member by member in declaration order, and builds run ids. Device
 * states and event kinds are written through the name tables below.
 */
#include "monitor/state.hpp"

#include "json/json.hpp"

#include <array>

namespace {

constexpr std::array<json::Name<DeviceState>, 3> stateNames{
    {{DeviceState::unknown, "unknown"}, {DeviceState::online, "online"}, {DeviceState::offline, "offline"}}};
constexpr std::array<json::Name<EventKind>, 2> kindNames{{{EventKind::down, "down"}, {EventKind::up, "up"}}};

}  // namespace

std::string runIdFor(std::int64_t nanos) {
    // Zero would leave the loop with no digits, so it is answered first.
    if (nanos == 0) return "0";
    bool negative = nanos < 0;
    // Work on the magnitude as unsigned so that the lowest value is fine too.
    std::uint64_t rest = negative ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    std::string digits;
    while (rest) {
        // Digits come out lowest first and are put in front: 100 gives 28 ('s') and then 2, so it
        // reads "2s", and -100 reads "-2s".
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[rest % 36]);
        rest /= 36;
    }
    return negative ? "-" + digits : digits;
}

void writeJson(json::Writer& w, const Snapshot& s) {
    w.beginObject();
    w.key("session").integer(s.session);
    w.key("runID").string(s.runID);
    w.key("running").boolean(s.running);
    w.key("ready").boolean(s.ready);
    w.key("config");
    writeJson(w, s.config);
    // A device's address and misses are not written, only ip, state, last and checked.
    w.key("devices").list(s.devices, [](json::Writer& w, const Device& d) {
        w.beginObject();
        w.key("ip").string(d.ip);
        w.key("state").string(json::nameOf(stateNames, d.state));
        w.key("last").integer(d.last);
        w.key("checked").boolean(d.checked);
        w.endObject();
    });
    w.key("events").list(s.events, [](json::Writer& w, const Event& e) {
        w.beginObject();
        w.key("id").integer(e.id);
        w.key("kind").string(json::nameOf(kindNames, e.kind));
        w.key("at").integer(e.at);
        w.key("ips").beginArray();
        for (const auto& ip : e.ips) w.string(ip);
        w.endArray();
        w.endObject();
    });
    w.key("problem").string(s.problem);
    w.key("lastRound").integer(s.lastRound);
    w.endObject();
}
