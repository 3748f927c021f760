// The engine's one state holder: the snapshot the page polls, the sessions
// with their run control, the discovery and watch loops that fill the
// snapshot, and the three routes of the engine.
#pragma once

#include "common/result.hpp"
#include "http/message.hpp"
#include "monitor/plan.hpp"
#include "monitor/session.hpp"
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

namespace json {
class Writer;
}

// One watched address.
struct Device {
    std::string ip;                 // canonical dotted quad
    std::string state = "unknown";  // "unknown", "online" or "offline"
    std::int64_t last = 0;          // ms since the epoch of the last answer; 0 before
    bool checked = false;           // discovery has tested it in this session
    std::int64_t misses = 0;        // consecutive missed watch rounds; not serialised
};

// One "down" or "up" event of a watch round.
struct Event {
    std::int64_t id = 0;
    std::string kind;               // "down" or "up"
    std::int64_t at = 0;            // the round time, ms since the epoch
    std::vector<std::string> ips;   // in device order, never empty
};

// The state GET /api/state reports, members in this order.
struct Snapshot {
    std::int64_t session = 0;
    std::string runID;
    bool running = false;
    bool ready = false;
    Config config;
    std::optional<std::vector<Device>> devices;  // null before the first session
    std::optional<std::vector<Event>> events;    // null before the first session
    std::string problem;
    std::int64_t lastRound = 0;
};

void writeJson(json::Writer& w, const Snapshot& snapshot);

// One probe result inside a pass.
struct Observation {
    std::int64_t index = 0;  // the device's position in the snapshot
    bool up = false;
    std::optional<Error> err;
};

// The engine's pace and pool sizes; tests shorten the waits.
struct EngineTimings {
    std::chrono::nanoseconds discoveryWait = std::chrono::seconds(5);
    std::chrono::nanoseconds watchPeriod = std::chrono::seconds(1);
    std::chrono::nanoseconds watchMinWait = std::chrono::milliseconds(100);
    std::size_t discoveryWorkers = 32;
    std::size_t watchWorkers = 80;
};

inline constexpr std::size_t maxEvents = 300;
inline constexpr std::int64_t missesToOffline = 2;

inline constexpr const char* runningMessage = "正在找线。要换 IP，请先点“停止找线”";
inline constexpr const char* badPlanBody = "IP 没填好，请照示例再填一次";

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
    Status start(const Config& plan);
    void stop();
    // Device positions of session s: the known ones ("online" or
    // "offline") when `known`, else the "unknown" ones; empty when s is not
    // active.
    std::vector<std::int64_t> indices(std::int64_t s, bool known);

    // The answer of GET /api/state as it stands: made once per change of
    // the state, so a reader only copies a pointer under the lock.
    struct StateAnswer {
        std::shared_ptr<const std::string> body;  // the JSON value and its line feed
        std::uint64_t generation = 0;             // bumped by every change of the state
    };
    StateAnswer state();
    // The snapshot as the JSON value of GET /api/state (no line feed).
    std::string stateJson();
    // A copy of the state, `misses` included (for tests).
    Snapshot snapshot();

    // Applies one complete watch round of session s at time t
    // (ms since the epoch). Public so that tests can drive the state machine.
    void applyRound(std::int64_t s, std::vector<Observation> results, std::int64_t t);

    // Background tasks (loops) still running, of any session.
    std::size_t liveTasks();
    // Waits until no background task runs; false when the time-out came first.
    bool waitIdle(std::chrono::nanoseconds timeout);

private:
    using Handler = std::function<void(const Observation&)>;
    // Whether a pass's caller handles each result as it comes (discovery
    // shows its progress) or needs them only once the pass is over (a watch
    // round is applied whole): then it is woken just once.
    enum class Delivery { asTheyCome, atTheEnd };

    bool active(std::int64_t s) const;  // lock held
    void publish();                     // lock held; after every change of data_
    void launch(std::function<void()> task);  // a background task, counted until it ends
    void discover(SessionContext context, std::int64_t s, Config plan);
    void watch(SessionContext context, std::int64_t s, Config plan);
    struct Pass;
    struct ThreadlessWorker;
    void work(Pass& pass);  // one worker thread of a pass: takes jobs until none is left
    void sweep(const SessionContext& context, std::int64_t s, const std::vector<std::int64_t>& positions,
               std::size_t workers, Delivery delivery, const Handler& handler, const Config& plan);

    const Prober probes_;
    const EngineTimings timings_;

    std::mutex mutex_;  // guards everything below
    Snapshot data_;
    std::optional<SessionContext> cancel_;  // the context of the session started last
    std::int64_t id_ = 0;                   // the last event id handed out
    StateAnswer answer_;                    // data_ serialised, as of its last change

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

// Milliseconds since the Unix epoch, by the wall clock.
std::int64_t nowMillis();
// A run id: nanoseconds since the epoch in base 36, lower case.
std::string runIdFor(std::int64_t nanos);

// GET and HEAD /api/state, POST /api/start, POST /api/stop.
void serveState(Monitor& monitor, const Request& req, Response& res);
void serveStart(Monitor& monitor, const Request& req, Response& res);
void serveStop(Monitor& monitor, const Request& req, Response& res);
