// Monitor state and run control: the snapshot before any start, start/stop/restart rules, event
// ids across sessions, the plan echoed as sent, and the three routes.
#include "json/json.hpp"
#include "monitor_fake.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

// Fixture around an `IdleMonitor`. `monitor` is declared after `idle`, so the reference is bound
// once `idle` exists.
class MonitorState : public ::testing::Test {
protected:
    IdleMonitor idle;  // no loop changes anything
    Monitor& monitor = idle.monitor;
};

// Before any start: session 0, an empty config, and null rather than empty devices and events.
TEST_F(MonitorState, BeforeAnyStart) {
    EXPECT_EQ(monitor.stateJson(),
              R"({"session":0,"runID":"","running":false,"ready":false,)"
              R"("config":{"mode":"","start":"","end":"","method":"","port":0},)"
              R"("devices":null,"events":null,"problem":"","lastRound":0})");
}

// Devices appear in range order, all unknown, unchecked and with `last` 0. Events are an empty
// list, not null.
TEST_F(MonitorState, StartMakesFreshUnknownDevices) {
    ASSERT_TRUE(idle.start(rangePlan("192.168.1.9", "192.168.1.10")).ok());
    Snapshot s = monitor.snapshot();
    EXPECT_EQ(s.session, 1);
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.ready);
    EXPECT_FALSE(s.runID.empty());
    ASSERT_TRUE(s.events.has_value());
    EXPECT_TRUE(s.events->empty());
    const std::string json = monitor.stateJson();
    EXPECT_NE(json.find(R"("devices":[{"ip":"192.168.1.9","state":"unknown","last":0,"checked":false},)"
                        R"({"ip":"192.168.1.10","state":"unknown","last":0,"checked":false}],"events":[],)"
                        R"("problem":"","lastRound":0})"),
              std::string::npos)
        << json;
}

// A second start while running fails with the running message and leaves the serialised state byte
// for byte as it was, including the earlier round.
TEST_F(MonitorState, SecondStartWhileRunningIsRefusedAndChangesNothing) {
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.3")).ok());
    monitor.applyRound(1, {{0, true, {}}}, 1000);
    const std::string before = monitor.stateJson();
    Status again = idle.start(rangePlan("10.0.0.1", "10.0.0.2"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "正在找线。要换 IP，请先点“停止找线”");
    EXPECT_EQ(monitor.stateJson(), before);
}

// The plan has no method set. The plan's own message wins over the running refusal, and the
// session stays 1.
TEST_F(MonitorState, BadPlanWhileRunningGetsThePlanMessage) {
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.3")).ok());
    Status bad = idle.start(ScanPlan{.mode = PlanMode::range, .start = "10.0.0.1", .end = "10.0.0.3"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "请选一种查摄像机的办法");
    EXPECT_EQ(monitor.snapshot().session, 1);
}

// A range whose start is after its end is refused, and the state stays exactly as it was before.
TEST_F(MonitorState, BadPlanChangesNothing) {
    const std::string before = monitor.stateJson();
    EXPECT_FALSE(idle.start(rangePlan("10.0.0.2", "10.0.0.1")).ok());
    EXPECT_EQ(monitor.stateJson(), before);
}

// `stop` with nothing running does nothing, twice over. Stopping a run keeps its session number,
// 1.
TEST_F(MonitorState, StopBeforeStartAndTwice) {
    monitor.stop();
    monitor.stop();
    EXPECT_EQ(monitor.snapshot().session, 0);
    EXPECT_FALSE(monitor.snapshot().running);
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    monitor.stop();
    monitor.stop();
    EXPECT_FALSE(monitor.snapshot().running);
    EXPECT_EQ(monitor.snapshot().session, 1);
}

// Worked trace: device 0 answers at 1000, then misses at 2000 and 3000, and goes offline. Device 1
// reports "boom" at 2000, which becomes the problem. After `stop` only the running flag differs.
TEST_F(MonitorState, StopKeepsResults) {
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.2")).ok());
    monitor.applyRound(1, {{0, true, {}}, {1, true, {}}}, 1000);
    monitor.applyRound(1, {{0, false, {}}, {1, false, Error{"boom"}}}, 2000);
    monitor.applyRound(1, {{0, false, {}}}, 3000);
    const std::string running = monitor.stateJson();
    monitor.stop();
    std::string stopped = monitor.stateJson();
    EXPECT_NE(stopped.find(R"("running":false)"), std::string::npos);
    // 15 is the length of `"running":false`. The swap makes the stopped JSON comparable to the
    // running one.
    stopped.replace(stopped.find(R"("running":false)"), 15, R"("running":true)");
    EXPECT_EQ(stopped, running);
    Snapshot s = monitor.snapshot();
    EXPECT_EQ(s.lastRound, 3000);
    EXPECT_EQ(s.problem, "boom");
    EXPECT_EQ((*s.devices)[0].state, DeviceState::offline);
    // Late work of the stopped session is fenced off.
    monitor.applyRound(1, {{0, true, {}}}, 4000);
    EXPECT_EQ(monitor.snapshot().lastRound, 3000);
}

// Restart: a new session resets devices, problem, rounds and events, but event ids keep counting.
// The first session made ids 1 and 2, so the next event is 3.
TEST_F(MonitorState, RestartReplacesEverythingButEventIds) {
    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    const std::string firstRun = monitor.snapshot().runID;
    monitor.applyRound(1, {{0, true, {}}}, 1000);
    monitor.applyRound(1, {{0, false, {}}}, 2000);
    monitor.applyRound(1, {{0, false, {}}}, 3000);
    monitor.applyRound(1, {{0, true, {}}}, 4000);
    ASSERT_EQ(monitor.snapshot().events->back().id, 2);
    monitor.stop();
    // The run id is derived from the clock; the pause makes the two ids differ.
    std::this_thread::sleep_for(1ms);  // a new run id even on a coarse clock

    ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    Snapshot s = monitor.snapshot();
    EXPECT_EQ(s.session, 2);
    EXPECT_NE(s.runID, firstRun);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.lastRound, 0);
    EXPECT_EQ(s.problem, "");
    ASSERT_TRUE(s.events && s.events->empty());
    EXPECT_EQ((*s.devices)[0].state, DeviceState::unknown);
    EXPECT_FALSE((*s.devices)[0].checked);
    EXPECT_EQ((*s.devices)[0].last, 0);
    EXPECT_EQ((*s.devices)[0].misses, 0);

    // A round for session 1 after session 2 started is dropped, so `lastRound` stays 0.
    monitor.applyRound(1, {{0, true, {}}}, 5000);  // the old session: dropped
    EXPECT_EQ(monitor.snapshot().lastRound, 0);
    monitor.applyRound(2, {{0, true, {}}}, 5000);
    monitor.applyRound(2, {{0, false, {}}}, 6000);
    monitor.applyRound(2, {{0, false, {}}}, 7000);
    EXPECT_EQ(monitor.snapshot().events->front().id, 3);
}

// The config is echoed as sent: the junk `start` and the repeated address are kept. Devices follow
// the de-duplicated list, so there are 2.
TEST_F(MonitorState, ConfigIsEchoedExactlyAsSent) {
    ScanPlan plan{.mode = PlanMode::list,
                .start = " junk ",
                .end = "",
                .ips = std::vector<std::string>{"10.0.0.9", "10.0.0.10", "10.0.0.9"},
                .method = ProbeMethod::icmp,
                .port = 554};
    ASSERT_TRUE(idle.start(plan).ok());
    const std::string json = monitor.stateJson();
    EXPECT_NE(json.find(R"("config":{"mode":"list","start":" junk ","end":"","ips":["10.0.0.9","10.0.0.10","10.0.0.9"],)"
                        R"("method":"icmp","port":554})"),
              std::string::npos)
        << json;
    // Devices follow the normalised target list.
    EXPECT_NE(json.find(R"("devices":[{"ip":"10.0.0.9")"), std::string::npos);
    EXPECT_EQ(monitor.snapshot().devices->size(), 2u);
}

// Digits run 0–9 then a–z: 35 is "z" and 36 is "10".
TEST(MonitorRunId, Base36OfNanoseconds) {
    EXPECT_EQ(runIdFor(0), "0");
    EXPECT_EQ(runIdFor(35), "z");
    EXPECT_EQ(runIdFor(36), "10");
    EXPECT_EQ(runIdFor(1700000000000000000), "cwyvpelgpse8");
    EXPECT_EQ(runIdFor(INT64_MAX), "1y2p0ij32e8e7");
}

// The state as serialised now, as GET /api/state must answer it.
std::string freshAnswer(Monitor& monitor) {
    // The answer expected for the state: the snapshot as JSON followed by a newline.
    json::Writer w;
    writeJson(w, monitor.snapshot());
    return w.take() + "\n";
}

// The answer is made once per change: after every kind of change it is the
// state as it is now, and bytes handed out earlier never change.
TEST_F(MonitorState, AnswerFollowsEveryChange) {
    // Applied in order; each later change relies on the session the "start" entry opened.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"start", [&] { ASSERT_TRUE(idle.start(rangePlan("10.0.0.1", "10.0.0.3")).ok()); }},
        {"round up", [&] { monitor.applyRound(1, {{0, true, {}}, {1, true, {}}}, 1000); }},
        {"round with a miss", [&] { monitor.applyRound(1, {{0, true, {}}, {1, false, {}}}, 2000); }},
        {"round down", [&] { monitor.applyRound(1, {{0, true, {}}, {1, false, {}}}, 3000); }},
        {"round with an error", [&] { monitor.applyRound(1, {{0, false, Error{"x"}}}, 4000); }},
        {"stop", [&] { monitor.stop(); }},
    };
    for (const auto& [name, change] : changes) {
        // `held` copies the old bytes, so a later change to the shared body would show in the last
        // check.
        const auto before = monitor.state();
        const std::string held = *before.body;
        change();
        const auto after = monitor.state();
        EXPECT_EQ(*after.body, freshAnswer(monitor)) << name;
        // Each change must raise the generation.
        EXPECT_GT(after.generation, before.generation) << name;
        EXPECT_EQ(*before.body, held) << name;
    }
    // Reading changes nothing: the same bytes, not a copy.
    EXPECT_EQ(monitor.state().body, monitor.state().body);
    EXPECT_EQ(monitor.state().generation, monitor.state().generation);
}

}  // namespace
