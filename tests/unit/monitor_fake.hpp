// A scriptable fake probe for the engine's unit tests, and fast timings.
#pragma once

#include "monitor/monitor.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

inline EngineTimings fastTimings() {
    using namespace std::chrono_literals;
    return EngineTimings{.discoveryWait = 40ms, .watchPeriod = 20ms, .watchMinWait = 5ms};
}

// Answers by a rule that tests can change at any time; counts calls and the
// highest number of probes under way at once.
class FakeProbe {
public:
    using Rule = std::function<ProbeResult(const SessionContext&, const std::string& address, int call)>;

    ~FakeProbe() {
        std::unique_lock lock(threads_->mutex);
        threads_->ended.wait(lock, [&] { return threads_->live == 0; });
    }

    // The probe as one that holds its thread.
    Probe probe() {
        return [this](const SessionContext& c, const ProbeTarget& t) { return run(c, addressText(t.address)); };
    }
    // The probe as one that holds none: each runs on a thread of its own
    // and hands its result over from there.
    ProbeStart start() {
        return [this](const SessionContext& c, const ProbeTarget& t, ProbeDone done) {
            std::string a = addressText(t.address);
            {
                std::lock_guard lock(threads_->mutex);
                ++threads_->live;
            }
            std::thread([this, threads = threads_, c, a, done = std::move(done)] {
                done(run(c, a));
                std::lock_guard lock(threads->mutex);
                if (--threads->live == 0) threads->ended.notify_all();
            }).detach();
        };
    }
    void setRule(Rule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }
    // Every address in `up` answers; the others do not.
    void answer(std::set<std::string> up) {
        setRule([up = std::move(up)](const SessionContext&, const std::string& a, int) {
            return ProbeResult{up.count(a) > 0, std::nullopt};
        });
    }
    int calls(const std::string& address) {
        std::lock_guard lock(mutex_);
        return calls_[address];
    }
    int totalCalls() {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (auto& [a, n] : calls_) total += n;
        return total;
    }
    // Probes under way right now.
    int underWay() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    void resetPeak() {
        std::lock_guard lock(mutex_);
        peak_ = 0;
    }

private:
    ProbeResult run(const SessionContext& c, const std::string& a) {
        Rule rule;
        int call;
        {
            std::lock_guard lock(mutex_);
            call = ++calls_[a];
            peak_ = std::max(peak_, ++running_);
            rule = rule_;
        }
        ProbeResult r = rule ? rule(c, a, call) : ProbeResult{};
        std::lock_guard lock(mutex_);
        --running_;
        return r;
    }
    // The threads of `start`, shared with them so that the last one may
    // still sign off while the fake is being destroyed.
    struct Threads {
        std::mutex mutex;
        std::condition_variable ended;
        int live = 0;
    };
    const std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
    std::mutex mutex_;
    Rule rule_;
    std::map<std::string, int> calls_;
    int running_ = 0;
    int peak_ = 0;
};

// A probe that waits until its session ends, then gives `late`.
inline FakeProbe::Rule hangUntilStopped(ProbeResult late = {}) {
    return [late](const SessionContext& c, const std::string&, int) {
        waitFor(c, std::chrono::seconds(30));
        return late;
    };
}

// A Monitor whose loops never change anything (every probe lingers until
// its session stops), so a test drives the state by hand with applyRound.
struct IdleMonitor {
    IdleMonitor() { fake.setRule(hangUntilStopped()); }
    FakeProbe fake;
    Monitor monitor{fake.probe(), fastTimings()};

    // Starts a session and returns once its first discovery pass is probing
    // every address, so the pass can not end (and set `ready`) on its own
    // while the test applies rounds by hand.
    Status start(const ScanPlan& plan) {
        Status started = monitor.start(plan);
        if (started) {
            const int n = static_cast<int>(targets(plan)->size());
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (fake.underWay() < n && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return started;
    }
};

// Polls `condition` until it holds or the time-out passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

inline ScanPlan rangePlan(const std::string& start, const std::string& end, ProbeMethod method = ProbeMethod::icmp,
                          std::int64_t port = 0) {
    return ScanPlan{.mode = PlanMode::range, .start = start, .end = end, .method = method, .port = port};
}
