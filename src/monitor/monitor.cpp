// Sessions and run control, task counting, and the discovery and watch
// loops, each a series of passes whose results the round rules apply.
#include "monitor/monitor.hpp"

#include "common/clock.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <thread>

// Publishing once here gives answer_ a body before the first session, so state() and stateJson
// never meet a null pointer.
Monitor::Monitor(Prober probes, EngineTimings timings) : probes_(std::move(probes)), timings_(timings) {
    std::lock_guard lock(mutex_);
    publish();
}

// stop cancels the current session. The wait then lasts until every detached loop thread has
// counted itself out of the shared count.
Monitor::~Monitor() {
    stop();
    std::unique_lock lock(tasks_->mutex);
    tasks_->idle.wait(lock, [&] { return tasks_->live == 0; });
}

Status Monitor::start(const ScanPlan& plan) {
    // A plan that does not parse fails here and leaves the state untouched.
    auto list = targets(plan);  // before the lock and before the running test
    if (!list) return list.error();

    std::lock_guard lock(mutex_);
    // A second start while a session runs is refused; the user has to stop it first.
    if (data_.running) return Error{runningMessage};

    SessionContext context;
    cancel_ = context;
    // Each start takes the next session number, so loops of an earlier session find active(s)
    // false and drop their results.
    const std::int64_t n = data_.session + 1;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

    Snapshot fresh;
    fresh.session = n;
    fresh.runID = runIdFor(nanos);
    fresh.running = true;
    fresh.config = plan;
    fresh.devices.emplace();
    fresh.devices->reserve(list->size());
    for (Address a : *list) fresh.devices->push_back(Device{.ip = addressText(a), .address = a});
    fresh.events.emplace();
    data_ = std::move(fresh);
    publish();

    launch([this, context, n, plan] { discover(context, n, plan); });
    return {};
}

void Monitor::stop() {
    std::lock_guard lock(mutex_);
    // The devices and events stay, so sessionAddresses still returns the stopped session's
    // addresses.
    if (cancel_) cancel_->cancel();
    data_.running = false;
    publish();
}

// Results count only for the latest session, and only while it runs; stop or a newer start
// silences older loops.
bool Monitor::active(std::int64_t s) const { return s == data_.session && data_.running; }

std::vector<std::int64_t> Monitor::indices(std::int64_t s, bool known) {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> positions;
    if (!active(s) || !data_.devices) return positions;
    const auto& devices = *data_.devices;
    for (std::size_t p = 0; p < devices.size(); ++p)
        if ((devices[p].state != DeviceState::unknown) == known) positions.push_back(static_cast<std::int64_t>(p));
    return positions;
}

// Serialising here, once per change and by the engine, keeps the cost of
// GET /api/state out of the lock: however many clients poll, each takes a
// pointer under it. The line feed is the one every JSON answer ends with.
void Monitor::publish() {
    json::Writer w;
    writeJson(w, data_);
    std::string body = w.take();
    body += '\n';
    // Each change makes a new string, so a reader still holding the old pointer keeps that body
    // alive.
    answer_.body = std::make_shared<const std::string>(std::move(body));
    ++answer_.generation;
}

Monitor::StateAnswer Monitor::state() {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::string Monitor::stateJson() {
    const auto body = state().body;
    // The body always ends with the line feed that publish appends, so size() - 1 never
    // underflows.
    return body->substr(0, body->size() - 1);  // without the line feed
}

Snapshot Monitor::snapshot() {
    std::lock_guard lock(mutex_);
    return data_;
}

std::vector<std::string> Monitor::sessionAddresses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> addresses;
    if (!data_.devices) return addresses;
    addresses.reserve(data_.devices->size());
    for (const auto& d : *data_.devices) addresses.push_back(d.ip);
    return addresses;
}

bool Monitor::running() {
    std::lock_guard lock(mutex_);
    return data_.running;
}

void Monitor::onDiscoveryPass(PassHook hook) {
    std::lock_guard lock(mutex_);
    passHook_ = std::move(hook);
}

std::size_t Monitor::liveTasks() {
    std::lock_guard lock(tasks_->mutex);
    return tasks_->live;
}

bool Monitor::waitIdle(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(tasks_->mutex);
    return tasks_->idle.wait_for(lock, timeout, [&] { return tasks_->live == 0; });
}

void Monitor::launch(std::function<void()> task) {
    std::lock_guard count(tasks_->mutex);
    // The count rises before the thread exists, so a waiter cannot see zero between the launch and
    // the start of the task.
    ++tasks_->live;
    try {
        std::thread([tasks = tasks_, task = std::move(task)] {
            task();
            // From here on the thread touches only the shared count: the
            // Monitor may be destroyed as soon as a waiter sees zero.
            {
                std::lock_guard lock(tasks->mutex);
                --tasks->live;
            }
            tasks->idle.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the session simply does not progress; the
        // user can stop it. Nothing is left counted.
        --tasks_->live;
    }
}

std::optional<PassRequest> Monitor::passOver(const SessionContext& context, std::int64_t s, const ScanPlan& plan,
                                             std::vector<std::int64_t> positions, std::size_t workers,
                                             Delivery delivery) {
    PassRequest request{.context = context, .workers = workers, .delivery = delivery};
    request.targets.reserve(positions.size());
    {
        std::lock_guard lock(mutex_);
        // The positions came from indices under an earlier lock. If a new session started since
        // then, active(s) fails here, so a stale position never indexes the new device list.
        if (!active(s)) return std::nullopt;
        for (auto p : positions)
            request.targets.push_back(probeTarget(plan, (*data_.devices)[static_cast<std::size_t>(p)].address));
    }
    request.positions = std::move(positions);
    return request;
}

void Monitor::discover(SessionContext context, std::int64_t s, ScanPlan plan) {
    bool first = true;
    while (!context.done()) {
        // Discovery probes only the devices that are still unknown, and each reply is applied as
        // it arrives.
        auto pass = passOver(context, s, plan, indices(s, false), timings_.discoveryWorkers, Delivery::asTheyCome);
        bool found = false;
        if (pass) {
            runPass(std::move(*pass), probes_, pool_, [&](const Observation& o) {
                std::lock_guard lock(mutex_);
                // A pass counts as having found something only when some reply was up with no
                // error.
                found = found || (o.up && !o.err);
                if (active(s) && applyDiscovery(data_, o, nowMillis())) publish();
            });
        }
        if ((first || found) && !context.done()) {
            PassHook hook;
            {
                std::lock_guard lock(mutex_);
                if (active(s)) hook = passHook_;
            }
            // The hook is copied under the lock and called after it is released, because
            // sessionAddresses locks mutex_ again.
            if (hook) hook(sessionAddresses());
        }
        // Only after the first pass is the session marked ready and the watch loop launched, once.
        // Discovery then keeps running beside it.
        if (first) {
            first = false;
            std::lock_guard lock(mutex_);
            if (!active(s)) return;
            data_.ready = true;
            publish();
            launch([this, context, s, plan] { watch(context, s, plan); });
        }
        if (!waitFor(context, timings_.discoveryWait)) return;
    }
}

void Monitor::watch(SessionContext context, std::int64_t s, ScanPlan plan) {
    while (!context.done()) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<Observation> round;
        // The watch loop probes the known devices and gathers every reply into one round that is
        // applied at the end.
        auto pass = passOver(context, s, plan, indices(s, true), timings_.watchWorkers, Delivery::atTheEnd);
        if (pass) {
            round.reserve(pass->targets.size());
            runPass(std::move(*pass), probes_, pool_, [&](const Observation& o) { round.push_back(o); });
        }
        // A cancelled round is dropped, not applied in part.
        if (context.done()) return;
        applyRound(s, std::move(round), nowMillis());
        // Example with a 1 s period: a round of 300 ms waits 700 ms. One of 950 ms leaves 50 ms,
        // which is at most 100 ms, so it waits 100 ms; a 1.4 s round also waits 100 ms.
        auto wait = timings_.watchPeriod - (std::chrono::steady_clock::now() - t0);
        if (wait <= timings_.watchMinWait) wait = timings_.watchMinWait;
        if (!waitFor(context, wait)) return;
    }
}

void Monitor::applyRound(std::int64_t s, std::vector<Observation> results, std::int64_t t) {
    std::lock_guard lock(mutex_);
    if (!active(s)) return;
    ::applyRound(data_, std::move(results), t, id_);
    publish();
}
