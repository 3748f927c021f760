// The round rule as a state machine over a snapshot: rounds scripted per
// device ('u' up, 'm' miss, 'e' error, '.' not in the round) against the
// states, miss counts and events they must leave. Then the engine's
// `applyRound`, which applies it to the active session only.
#include "monitor/round.hpp"
#include "monitor_fake.hpp"

#include <gtest/gtest.h>

namespace {

// One event a case expects: its kind, the addresses it names in the order given, and the round
// time it carries.
struct ExpectedEvent {
    EventKind kind;
    std::vector<std::string> ips;
    std::int64_t at;
};

// One scripted case. The number of devices comes from the length of `states`, so each round string
// must have at least that many letters. `misses` and `problem` are the values expected after the
// last round.
struct RoundCase {
    const char* name;
    std::vector<std::string> rounds;  // one string per round, one letter per device
    std::string states;               // per device: U unknown, O online, F offline
    std::vector<std::int64_t> misses;
    std::vector<ExpectedEvent> events;
    std::string problem = "";
};

// Maps a device index to a fixed address. Only four exist, so a case may script at most four
// devices.
const char* ip(std::size_t i) {
    static const char* ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    return ips[i];
}

// Any state other than online or offline prints as U.
std::string stateLetter(DeviceState s) {
    return s == DeviceState::online ? "O" : s == DeviceState::offline ? "F" : "U";
}

// Worked trace for "down before up, same round": device 2 misses in rounds 1 and 2 and goes down
// at (2+1)*1000 = 3000. Device 1 misses in rounds 3 and 4 and goes down at 5000. In that same
// round device 2 answers and comes up at 5000. The down event must be listed before the up.
TEST(MonitorApplyRound, StateMachine) {
    // Round r is applied at time (r + 1) * 1000.
    const RoundCase cases[] = {
        {"answer turns online", {"u"}, "O", {0}, {}},
        {"one miss stays online", {"u", "m"}, "O", {1}, {}},
        {"miss then answer resets", {"u", "m", "u"}, "O", {0}, {}},
        {"two misses: down once", {"u", "m", "m"}, "F", {2}, {{EventKind::down, {"10.0.0.1"}, 3000}}},
        {"further misses add nothing", {"u", "m", "m", "m", "m"}, "F", {4}, {{EventKind::down, {"10.0.0.1"}, 3000}}},
        {"offline answers: up", {"u", "m", "m", "u"}, "O", {0},
         {{EventKind::down, {"10.0.0.1"}, 3000}, {EventKind::up, {"10.0.0.1"}, 4000}}},
        {"three together in one event", {"uuu", "mmm", "mmm"}, "FFF", {2, 2, 2},
         {{EventKind::down, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 3000}}},
        {"down before up, same round",
         {"uu", "um", "um", "mm", "mu"},
         "FO",
         {2, 0},
         {{EventKind::down, {"10.0.0.2"}, 3000}, {EventKind::down, {"10.0.0.1"}, 5000}, {EventKind::up, {"10.0.0.2"}, 5000}}},
        {"error resets misses, no event", {"u", "m", "e", "m"}, "O", {1}, {}, "probe failed"},
        {"errors never turn offline", {"u", "e", "e", "e"}, "O", {0}, {}, "probe failed"},
        {"error keeps offline", {"u", "m", "m", "e"}, "F", {0}, {{EventKind::down, {"10.0.0.1"}, 3000}}, "probe failed"},
        {"unknown missing stays unknown", {"m", "m", "m"}, "U", {3}, {}},
        {"absent device untouched", {"uu", "m.", "m.", ".."}, "FO", {2, 0}, {{EventKind::down, {"10.0.0.1"}, 3000}}},
        {"only some go down", {"uuuu", "mumu", "mumu"}, "FOFO", {2, 0, 2, 0},
         {{EventKind::down, {"10.0.0.1", "10.0.0.3"}, 3000}}},
    };
    // Each case starts from a new snapshot and a new event counter, so no case sees another's
    // state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.states.size();
        Snapshot s;
        // Devices and events are set to empty lists, not left unset, so `applyRound` has lists to
        // change and append to.
        s.devices.emplace();
        for (std::size_t d = 0; d < n; ++d) s.devices->push_back(Device{.ip = ip(d)});
        s.events.emplace();
        // The counter starts at 0. The checks below expect ids 1, 2, … in order, so `applyRound`
        // must move it forward once per event, across rounds.
        std::int64_t lastEventId = 0;
        for (std::size_t r = 0; r < c.rounds.size(); ++r) {
            std::vector<Observation> round;
            for (std::size_t d = 0; d < n; ++d) {
                char x = c.rounds[r][d];
                // A '.' leaves the device out of this round entirely, which differs from a miss:
                // its misses and state must stay as they were.
                if (x == '.') continue;
                // Only 'u' counts as up. Both 'm' and 'e' are not up, and 'e' also carries an
                // error.
                Observation o{.index = std::int64_t(d), .up = x == 'u'};
                if (x == 'e') o.err = Error{"probe failed"};
                round.push_back(o);
            }
            // Observations arrive highest index first, yet expected events list addresses in
            // device order. `applyRound` must therefore order by index, not by arrival.
            std::reverse(round.begin(), round.end());  // arrival order must not matter
            applyRound(s, round, std::int64_t(r + 1) * 1000, lastEventId);
        }
        std::string states;
        std::vector<std::int64_t> misses;
        for (auto& d : *s.devices) {
            states += stateLetter(d.state);
            misses.push_back(d.misses);
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(misses, c.misses);
        // ASSERT, not EXPECT, so the loop below never indexes past the events that were actually
        // made.
        ASSERT_EQ(s.events->size(), c.events.size());
        for (std::size_t e = 0; e < c.events.size(); ++e) {
            // Ids are checked as 1..k, which holds because each case starts its counter at 0.
            EXPECT_EQ((*s.events)[e].id, std::int64_t(e + 1));
            EXPECT_EQ((*s.events)[e].kind, c.events[e].kind);
            EXPECT_EQ((*s.events)[e].ips, c.events[e].ips);
            EXPECT_EQ((*s.events)[e].at, c.events[e].at);
        }
        // In the 'e' cases the problem text is still expected after later rounds without errors,
        // e.g. "u m e m" ends with "probe failed".
        EXPECT_EQ(s.problem, c.problem);
        // `lastRound` is the time of the last round applied: 4 rounds give 4000, even when the
        // last round is all '.'.
        EXPECT_EQ(s.lastRound, std::int64_t(c.rounds.size()) * 1000);
    }
}

// After a miss, a second miss and an answer, the device's `last` equals the time of that final
// round, 4321, not a rounded value.
TEST(MonitorApplyRound, LastIsTheRoundTime) {
    IdleMonitor idle;
    Monitor& monitor = idle.monitor;
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    // Session 1 is the one `idle.start` just opened; the first argument fences rounds to that
    // session.
    monitor.applyRound(1, {{0, true, {}}}, 1000);
    monitor.applyRound(1, {{0, false, {}}}, 2000);
    monitor.applyRound(1, {{0, false, {}}}, 3000);
    monitor.applyRound(1, {{0, true, {}}}, 4321);
    EXPECT_EQ(monitor.snapshot().devices->front().last, 4321);
}

// Errors arrive for index 2 and then index 0, yet the problem is "third". When one round holds
// several errors, the highest device index decides, not the arrival order.
TEST(MonitorApplyRound, LastErrorInDeviceOrderWins) {
    IdleMonitor idle;
    Monitor& monitor = idle.monitor;
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.3")).ok());
    monitor.applyRound(1, {{2, false, Error{"third"}}, {0, false, Error{"first"}}}, 1000);
    EXPECT_EQ(monitor.snapshot().problem, "third");
    // A round without an error leaves the stored problem as it is.
    monitor.applyRound(1, {{1, true, {}}}, 2000);
    EXPECT_EQ(monitor.snapshot().problem, "third");  // never cleared within the session
}

// A round with no observations still records its time and makes no event.
TEST(MonitorApplyRound, EmptyRoundMovesLastRound) {
    IdleMonitor idle;
    Monitor& monitor = idle.monitor;
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    monitor.applyRound(1, {}, 777);
    EXPECT_EQ(monitor.snapshot().lastRound, 777);
    EXPECT_TRUE(monitor.snapshot().events->empty());
}

// Worked count: the first up makes no event. Each cycle is two misses (a down on the second) and
// an answer (an up), so 2 events per cycle. 151 cycles give ids 1..302, and keeping the newest 300
// leaves 3..302.
TEST(MonitorApplyRound, KeepsTheNewest300Events) {
    IdleMonitor idle;
    Monitor& monitor = idle.monitor;
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    std::int64_t t = 0;
    monitor.applyRound(1, {{0, true, {}}}, ++t);
    // Each down-and-up cycle makes two events.
    for (int cycle = 0; cycle < 151; ++cycle) {
        monitor.applyRound(1, {{0, false, {}}}, ++t);
        monitor.applyRound(1, {{0, false, {}}}, ++t);
        monitor.applyRound(1, {{0, true, {}}}, ++t);
    }
    Snapshot s = monitor.snapshot();
    ASSERT_EQ(s.events->size(), 300u);
    EXPECT_EQ(s.events->front().id, 3);
    EXPECT_EQ(s.events->back().id, 302);
    // The dropped event is also gone from the serialised state, not only from the snapshot.
    EXPECT_EQ(monitor.stateJson().find(R"({"id":2,)"), std::string::npos);
}

// Each pass adds a down and, unless 301 is reached, an up. The loop stops right after the 301st
// event, a down, so ids 1..301 exist and 2..301 are kept.
TEST(MonitorApplyRound, After301EventsHolds2To301) {
    IdleMonitor idle;
    Monitor& monitor = idle.monitor;
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    std::int64_t t = 0;
    monitor.applyRound(1, {{0, true, {}}}, ++t);
    int made = 0;
    while (made < 301) {
        monitor.applyRound(1, {{0, false, {}}}, ++t);
        monitor.applyRound(1, {{0, false, {}}}, ++t);
        if (++made == 301) break;
        monitor.applyRound(1, {{0, true, {}}}, ++t);
        ++made;
    }
    Snapshot s = monitor.snapshot();
    ASSERT_EQ(s.events->size(), 300u);
    EXPECT_EQ(s.events->front().id, 2);
    EXPECT_EQ(s.events->back().id, 301);
}

// Session 2 has not started yet and session 0 never existed, so both rounds are dropped. After
// `stop`, rounds for session 1 are dropped too.
TEST(MonitorApplyRound, FenceDropsStoppedAndOldSessions) {
    IdleMonitor idle;
    Monitor& monitor = idle.monitor;
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    monitor.applyRound(2, {{0, true, {}}}, 1000);  // no such session yet
    monitor.applyRound(0, {{0, true, {}}}, 1000);
    EXPECT_EQ(monitor.snapshot().lastRound, 0);
    EXPECT_EQ(monitor.snapshot().devices->front().state, DeviceState::unknown);
    monitor.stop();
    monitor.applyRound(1, {{0, true, {}}}, 1000);
    EXPECT_EQ(monitor.snapshot().lastRound, 0);
    EXPECT_EQ(monitor.snapshot().devices->front().state, DeviceState::unknown);
}

// One discovery result: what it changes, and whether the snapshot changed
// (which is what makes the engine publish a new answer).
TEST(MonitorApplyDiscovery, ChangesOnlyWhatIsNew) {
    // One `applyDiscovery` case: the device's state and `checked` flag before, the stored problem,
    // the result, and what must hold after. `changed` tells whether the snapshot changed.
    struct Case {
        const char* name;
        DeviceState before;
        bool checked;
        std::string problem;
        bool up;
        const char* error;  // null: an answer or a silence
        DeviceState after;
        std::int64_t last;
        std::string problemAfter;
        bool changed;
    };
    // "first silence" changes the snapshot only because `checked` flips from false to true. "known
    // stays as watched" shows that an answer does not override a device already offline, and
    // leaves `last` at 0.
    const Case cases[] = {
        {"first answer", DeviceState::unknown, false, "", true, nullptr, DeviceState::online, 500, "", true},
        {"first silence", DeviceState::unknown, false, "", false, nullptr, DeviceState::unknown, 0, "", true},
        {"silence again", DeviceState::unknown, true, "", false, nullptr, DeviceState::unknown, 0, "", false},
        {"known stays as watched", DeviceState::offline, true, "", true, nullptr, DeviceState::offline, 0, "", false},
        {"new problem", DeviceState::unknown, true, "", false, "x", DeviceState::unknown, 0, "x", true},
        {"same problem", DeviceState::unknown, true, "x", false, "x", DeviceState::unknown, 0, "x", false},
    };
    for (const auto& c : cases) {
        Snapshot s;
        // A single device built with the case's prior state and `checked` flag.
        s.devices.emplace(1, Device{.ip = "10.0.0.1", .state = c.before, .checked = c.checked});
        s.problem = c.problem;
        Observation result{.index = 0, .up = c.up};
        if (c.error) result.err = Error{c.error};
        // 500 is the result's time. Only the "first answer" case expects it copied into `last`.
        EXPECT_EQ(applyDiscovery(s, result, 500), c.changed) << c.name;
        const Device& d = s.devices->front();
        // Every case, changed or not, leaves the device marked as checked.
        EXPECT_TRUE(d.checked) << c.name;
        EXPECT_EQ(d.state, c.after) << c.name;
        EXPECT_EQ(d.last, c.last) << c.name;
        EXPECT_EQ(s.problem, c.problemAfter) << c.name;
    }
}

}  // namespace
