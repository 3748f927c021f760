// The discovery and watch loops with a fake probe and shortened timings: discovery,
// readiness, watch rounds, the worker limits, and stops that must leave no
// trace.
#include "monitor_fake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

const Device& device(const Snapshot& s, std::size_t i) { return (*s.devices)[i]; }

// Every case runs twice: with workers that are threads blocked in their
// probes, and with workers that hold no thread while their probes wait.
class MonitorLoops : public ::testing::TestWithParam<bool> {
protected:
    static Prober probes(FakeProbe& fake) {
        if (GetParam()) return fake.start();
        return fake.probe();
    }
};

TEST_P(MonitorLoops, DiscoveryMarksCheckedAndTurnsAnswersOnline) {
    FakeProbe fake;
    fake.answer({"10.0.0.2"});
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.3")).ok());
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().ready; }));
    Snapshot s = monitor.snapshot();
    EXPECT_EQ(device(s, 0).state, DeviceState::unknown);
    EXPECT_EQ(device(s, 1).state, DeviceState::online);
    EXPECT_GT(device(s, 1).last, 0);
    EXPECT_EQ(device(s, 2).state, DeviceState::unknown);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(device(s, i).checked);
    // The online device is watched from now on; the others stay in discovery.
    ASSERT_TRUE(eventually([&] { return fake.calls("10.0.0.2") >= 4; }));
    EXPECT_TRUE(monitor.snapshot().events->empty());
}

TEST_P(MonitorLoops, ReadyAfterFirstPassEvenWithNoAnswers) {
    FakeProbe fake;
    fake.answer({});
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.4")).ok());
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().ready; }));
    const Snapshot s = monitor.snapshot();
    for (auto& d : *s.devices) {
        EXPECT_EQ(d.state, DeviceState::unknown);
        EXPECT_TRUE(d.checked);
    }
    // Empty watch rounds still move lastRound on.
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().lastRound > 0; }));
    const auto first = monitor.snapshot().lastRound;
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().lastRound > first; }));
}

TEST_P(MonitorLoops, LateAnswerInThirdPassIsThenWatched) {
    FakeProbe fake;
    fake.setRule([](const SessionContext&, const std::string& a, int call) {
        return ProbeResult{a == "10.0.0.1" && call >= 3, std::nullopt};
    });
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().devices->front().state == DeviceState::online; }));
    EXPECT_GE(fake.calls("10.0.0.1"), 3);  // the watch loop may already have made a 4th
    ASSERT_TRUE(eventually([&] { return fake.calls("10.0.0.1") >= 5; }));  // watch rounds now
    EXPECT_EQ(monitor.snapshot().devices->front().state, DeviceState::online);
}

TEST_P(MonitorLoops, PassHookAfterTheFirstPassAndPassesThatFoundDevices) {
    FakeProbe fake;
    fake.setRule([](const SessionContext&, const std::string& a, int call) {
        return ProbeResult{a == "10.0.0.1" && call >= 3, std::nullopt};
    });
    Monitor monitor(probes(fake), fastTimings());
    std::mutex mutex;
    std::vector<std::vector<std::string>> told;
    monitor.onDiscoveryPass([&](std::vector<std::string> addresses) {
        std::lock_guard lock(mutex);
        told.push_back(std::move(addresses));
    });
    auto toldCount = [&] {
        std::lock_guard lock(mutex);
        return told.size();
    };
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.2")).ok());
    ASSERT_TRUE(eventually([&] { return toldCount() == 2; }));  // the first pass, the third
    // Later passes over 10.0.0.2 alone find nothing and tell nothing.
    ASSERT_TRUE(eventually([&] { return fake.calls("10.0.0.2") >= 6; }));
    monitor.stop();
    ASSERT_TRUE(monitor.waitIdle(5s));
    std::lock_guard lock(mutex);
    const std::vector<std::string> both = {"10.0.0.1", "10.0.0.2"};
    EXPECT_EQ(told, (std::vector<std::vector<std::string>>{both, both}));
    EXPECT_EQ(monitor.sessionAddresses(), both);
    EXPECT_FALSE(monitor.running());
}

TEST_P(MonitorLoops, PulledCableGoesDownOnceAndComesBack) {
    FakeProbe fake;
    fake.answer({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.3")).ok());
    ASSERT_TRUE(eventually([&] {
        auto s = monitor.snapshot();
        return s.ready && s.lastRound > 0 && device(s, 2).state == DeviceState::online;
    }));
    fake.answer({"10.0.0.1", "10.0.0.3"});
    ASSERT_TRUE(eventually([&] { return !monitor.snapshot().events->empty(); }));
    std::this_thread::sleep_for(100ms);  // several more missed rounds
    Snapshot s = monitor.snapshot();
    ASSERT_EQ(s.events->size(), 1u);
    EXPECT_EQ(s.events->front().kind, EventKind::down);
    EXPECT_EQ(s.events->front().ips, std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(device(s, 1).state, DeviceState::offline);
    EXPECT_GE(device(s, 1).misses, 2);

    fake.answer({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().events->size() == 2; }));
    s = monitor.snapshot();
    EXPECT_EQ(s.events->back().kind, EventKind::up);
    EXPECT_EQ(s.events->back().ips, std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(device(s, 1).last, s.events->back().at);
}

TEST_P(MonitorLoops, ProbeErrorsReachProblemAndChangeNoDevice) {
    FakeProbe fake;
    fake.setRule([](const SessionContext&, const std::string&, int) {
        return ProbeResult{false, Error{echoRefused}};
    });
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.3")).ok());
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().ready; }));
    Snapshot s = monitor.snapshot();
    EXPECT_EQ(s.problem, echoRefused);
    for (auto& d : *s.devices) {
        EXPECT_EQ(d.state, DeviceState::unknown);
        EXPECT_TRUE(d.checked);
    }
}

TEST_P(MonitorLoops, OnlineDeviceWithErrorsStaysOnline) {
    FakeProbe fake;
    fake.answer({"10.0.0.1"});
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.1")).ok());
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().lastRound > 0; }));
    fake.setRule([](const SessionContext&, const std::string&, int) { return ProbeResult{false, Error{"x"}}; });
    const int before = fake.totalCalls();
    ASSERT_TRUE(eventually([&] { return fake.totalCalls() >= before + 5; }));
    Snapshot s = monitor.snapshot();
    EXPECT_EQ(s.problem, "x");
    EXPECT_EQ(device(s, 0).state, DeviceState::online);
    EXPECT_TRUE(s.events->empty());
}

// Probes that hold on until `limit` of them are under way at once (or a
// generous time-out passes), so the peak shows the pass's limit however
// slowly threads start (sanitizer builds, a loaded machine).
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    int underWay = 0, peak = 0;
    bool released = false;

    ProbeResult hold(int limit, ProbeResult result) {
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++underWay);
        opened.notify_all();
        opened.wait_for(lock, 10s, [&] { return peak >= limit || released; });
        lock.unlock();
        std::this_thread::sleep_for(1ms);  // overlap with the probes started next
        lock.lock();
        --underWay;
        return result;
    }
    int highest() {
        std::lock_guard lock(mutex);
        return peak;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        opened.notify_all();
    }
};

TEST_P(MonitorLoops, WorkerLimits) {
    // 512 silent addresses: discovery runs exactly 32 probes at once.
    {
        FakeProbe fake;
        Gate gate;
        fake.setRule([&](const SessionContext&, const std::string&, int) { return gate.hold(32, {}); });
        Monitor monitor(probes(fake), fastTimings());
        ASSERT_TRUE(monitor.start(rangePlan("10.0.0.0", "10.0.1.255")).ok());
        ASSERT_TRUE(eventually([&] { return monitor.snapshot().ready; }, 60s));
        EXPECT_EQ(gate.highest(), 32);
    }
    // 512 answering addresses: a watch round runs exactly 80 at once.
    {
        FakeProbe fake;
        Gate gate;
        fake.setRule([&](const SessionContext&, const std::string&, int call) {
            if (call == 1) return ProbeResult{true, std::nullopt};  // discovery finds every address
            return gate.hold(80, ProbeResult{true, std::nullopt});
        });
        Monitor monitor(probes(fake), fastTimings());
        ASSERT_TRUE(monitor.start(rangePlan("10.0.0.0", "10.0.1.255")).ok());
        ASSERT_TRUE(eventually([&] { return monitor.snapshot().lastRound > 0; }, 60s));
        EXPECT_EQ(gate.highest(), 80);
    }
    // Never more workers than addresses.
    {
        FakeProbe fake;
        Gate gate;
        fake.setRule([&](const SessionContext&, const std::string&, int) { return gate.hold(4, {}); });
        Monitor monitor(probes(fake), fastTimings());
        ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.3")).ok());
        // The gate never opens by itself: the pass has all it may start.
        ASSERT_TRUE(eventually([&] { return gate.highest() == 3; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(gate.highest(), 3);
        gate.release();
    }
}

TEST_P(MonitorLoops, StopDuringWatchRoundAppliesNothing) {
    FakeProbe fake;
    fake.answer({"10.0.0.1", "10.0.0.2"});
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.2")).ok());
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().lastRound > 0; }));
    // From now on every probe fails to answer and lingers until the stop;
    // the second device's answer holds it up long enough.
    std::atomic<bool> inRound{false};
    fake.setRule([&](const SessionContext& c, const std::string& a, int) {
        if (a == "10.0.0.2") {
            inRound = true;
            waitFor(c, 30s);
        }
        return ProbeResult{};
    });
    ASSERT_TRUE(eventually([&] { return inRound.load(); }));
    const Snapshot before = monitor.snapshot();
    monitor.stop();
    ASSERT_TRUE(monitor.waitIdle(5s));
    const Snapshot after = monitor.snapshot();
    EXPECT_EQ(after.lastRound, before.lastRound);
    EXPECT_EQ(device(after, 0).misses, device(before, 0).misses);
    EXPECT_EQ(device(after, 0).state, DeviceState::online);
    EXPECT_TRUE(after.events->empty());
}

TEST_P(MonitorLoops, StopAndRestartLeavesNoTrace) {
    FakeProbe fake;
    // The first session's probes linger and then report an answer and an
    // error; the second session's probes find nothing.
    std::atomic<bool> second{false};
    std::atomic<int> lingering{0};
    fake.setRule([&](const SessionContext& c, const std::string&, int) {
        if (second) return ProbeResult{};
        ++lingering;
        waitFor(c, 30s);
        std::this_thread::sleep_for(20ms);  // well into the new session
        if (lingering.fetch_sub(1) % 2) return ProbeResult{false, Error{"old"}};
        return ProbeResult{true, std::nullopt};
    });
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.4")).ok());
    ASSERT_TRUE(eventually([&] { return lingering.load() == 4; }));
    monitor.stop();
    second = true;
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.4")).ok());
    ASSERT_TRUE(monitor.waitIdle(0ms) == false);
    ASSERT_TRUE(eventually([&] { return lingering.load() == 0; }));
    std::this_thread::sleep_for(60ms);
    Snapshot s = monitor.snapshot();
    EXPECT_EQ(s.session, 2);
    EXPECT_EQ(s.problem, "");
    EXPECT_TRUE(s.events->empty());
    for (auto& d : *s.devices) {
        EXPECT_EQ(d.state, DeviceState::unknown);
        EXPECT_EQ(d.last, 0);
    }
    monitor.stop();
    EXPECT_TRUE(monitor.waitIdle(5s));
    EXPECT_EQ(monitor.liveTasks(), 0u);
}

TEST_P(MonitorLoops, StopEndsEveryTask) {
    FakeProbe fake;
    fake.answer({"10.0.0.1"});
    Monitor monitor(probes(fake), fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.1", "10.0.0.5")).ok());
    ASSERT_TRUE(eventually([&] { return monitor.liveTasks() == 2; }));  // discover and watch
    monitor.stop();
    EXPECT_TRUE(monitor.waitIdle(5s));
    const int calls = fake.totalCalls();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.totalCalls(), calls);
}

TEST_P(MonitorLoops, StateStaysPromptDuringSlowPasses) {
    FakeProbe fake;
    fake.setRule([](const SessionContext& c, const std::string&, int) {
        waitFor(c, 700ms);
        return ProbeResult{};
    });
    Monitor monitor(probes(fake));  // real timings
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.0", "10.0.1.255")).ok());
    for (int i = 0; i < 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        (void)monitor.stateJson();
        // A lock held across a probe would show as its 700 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
        std::this_thread::sleep_for(10ms);
    }
    auto t0 = std::chrono::steady_clock::now();
    monitor.stop();
    EXPECT_TRUE(monitor.waitIdle(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

INSTANTIATE_TEST_SUITE_P(Workers, MonitorLoops, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Threadless" : "Threads"; });

// A probe whose result comes back before its start returns: the pass goes
// on with the next job from the worker's own loop rather than from inside
// the hand-over, so a long run of such results never nests, and every
// address is still handed over once.
TEST(MonitorThreadless, ResultsKnownAtOnceDoNotNest) {
    std::atomic<int> depth{0}, deepest{0};
    ProbeStart atOnce = [&](const SessionContext&, const ProbeTarget& t, ProbeDone done) {
        const std::string a = addressText(t.address);
        int now = ++depth;
        int seen = deepest.load();
        while (now > seen && !deepest.compare_exchange_weak(seen, now)) {
        }
        done(ProbeResult{a != "10.0.1.255", std::nullopt});
        --depth;
    };
    Monitor monitor(atOnce, fastTimings());
    ASSERT_TRUE(monitor.start(rangePlan("10.0.0.0", "10.0.1.255")).ok());
    // A first round over 512 addresses: a while under ThreadSanitizer,
    // which runs this pass more than twenty times slower.
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().lastRound > 0; }, 30s));
    const Snapshot s = monitor.snapshot();
    for (std::size_t i = 0; i < 512; ++i) {
        EXPECT_TRUE(device(s, i).checked);
        EXPECT_EQ(device(s, i).state, i == 511 ? DeviceState::unknown : DeviceState::online);
    }
    EXPECT_EQ(deepest.load(), 1);
    monitor.stop();
    EXPECT_TRUE(monitor.waitIdle(5s));
}

TEST(SessionContextTest, WaitForAndCancel) {
    SessionContext c;
    EXPECT_TRUE(waitFor(c, 1ms));
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        c.cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitFor(c, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    t.join();
    EXPECT_TRUE(c.done());
    EXPECT_FALSE(waitFor(c, 10s));
    int called = 0;
    {
        auto r = c.onCancel([&] { ++called; });  // already ended: runs at once
    }
    EXPECT_EQ(called, 1);
    c.cancel();  // twice is fine
}

}  // namespace
