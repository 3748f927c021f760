// The engine: the one state holder, its sessions with their run control,
// and the discovery and watch loops that fill the snapshot. It knows no
// HTTP; the program's routes read its state answer and call its controls.
#pragma once

#include "common/result.hpp"
#include "common/session.hpp"
#include "monitor/plan.hpp"
#include "monitor/pass.hpp"
#include "monitor/round.hpp"
#include "monitor/state.hpp"
#include "monitor/workers.hpp"
#include "probe/probe.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The engine's pace and pool sizes; tests shorten the waits.
struct EngineTimings {
    std::chrono::nanoseconds discoveryWait = std::chrono::seconds(5);
    std::chrono::nanoseconds watchPeriod = std::chrono::seconds(1);
    std::chrono::nanoseconds watchMinWait = std::chrono::milliseconds(100);
    std::size_t discoveryWorkers = 32;
    std::size_t watchWorkers = 80;
};

inline constexpr const char* runningMessage = "正在找线。要换 IP，请先点“停止找线”";

class Monitor {
public:
    // `probes` is set once here and read by the workers without the lock.
    explicit Monitor(Prober probes, EngineTimings timings = {});
    // Stops the session and waits for every background task to end (the
    // service's Monitor lives for the process; tests make and drop many).
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Run control.
    Status start(const ScanPlan& plan);
    void stop();
    // Device positions of session s: the known ones (online or offline)
    // when `known`, else the unknown ones; empty when s is not active.
    std::vector<std::int64_t> indices(std::int64_t s, bool known);

    // The state as the JSON value and its line feed: made once per change
    // of the state, so a reader only copies a pointer under the lock.
    struct StateAnswer {
        std::shared_ptr<const std::string> body;
        std::uint64_t generation = 0;  // bumped by every change of the state
    };
    StateAnswer state();
    // The snapshot as its JSON value (no line feed).
    std::string stateJson();
    // A copy of the state, `misses` included (for tests).
    Snapshot snapshot();

    // Applies one complete watch round of session s at time t
    // (ms since the epoch). Public so that tests can drive the state machine.
    void applyRound(std::int64_t s, std::vector<Observation> results, std::int64_t t);

    // The addresses of the current session (the last started, running or
    // not), in device order; empty before the first session.
    std::vector<std::string> sessionAddresses();
    bool running();

    // Called on the discovery thread, without the lock, after the first
    // discovery pass of a session and after every later pass that brought a
    // device online, with the session's addresses. It must return at once.
    using PassHook = std::function<void(std::vector<std::string> addresses)>;
    void onDiscoveryPass(PassHook hook);

    // Background tasks (loops) still running, of any session.
    std::size_t liveTasks();
    // Waits until no background task runs; false when the time-out came first.
    bool waitIdle(std::chrono::nanoseconds timeout);

private:
    bool active(std::int64_t s) const;  // lock held
    void publish();                     // lock held; after every change of data_
    void launch(std::function<void()> task);  // a background task, counted until it ends
    void discover(SessionContext context, std::int64_t s, ScanPlan plan);
    void watch(SessionContext context, std::int64_t s, ScanPlan plan);
    // The pass over the given devices of session s; nothing when s is no
    // longer active.
    std::optional<PassRequest> passOver(const SessionContext& context, std::int64_t s, const ScanPlan& plan,
                                        std::vector<std::int64_t> positions, std::size_t workers,
                                        Delivery delivery);

    const Prober probes_;
    const EngineTimings timings_;

    std::mutex mutex_;  // guards everything below
    Snapshot data_;
    std::optional<SessionContext> cancel_;  // the context of the session started last
    std::int64_t id_ = 0;                   // the last event id handed out
    StateAnswer answer_;                    // data_ serialised, as of its last change
    PassHook passHook_;

    // The count of live background tasks. Shared with the task threads, so
    // that a thread which has just counted itself out may still wake a
    // waiter after the Monitor is gone.
    struct TaskCount {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t live = 0;
    };
    const std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();

    // The passes' workers, kept from pass to pass. Declared last so that it
    // ends first, once the destructor has waited for every loop.
    WorkerPool pool_;
};
