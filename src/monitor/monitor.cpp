// Sessions and run control, the discovery and watch loops with their
// passes, and the engine's three routes.
#include "monitor.hpp"

#include "json/json.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

// ---------------------------------------------------------------- helpers

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string runIdFor(std::int64_t nanos) {
    if (nanos == 0) return "0";
    bool negative = nanos < 0;
    // Work on the magnitude as unsigned so that the lowest value is fine too.
    std::uint64_t rest = negative ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    std::string digits;
    while (rest) {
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
    w.key("devices").list(s.devices, [](json::Writer& w, const Device& d) {
        w.beginObject();
        w.key("ip").string(d.ip);
        w.key("state").string(d.state);
        w.key("last").integer(d.last);
        w.key("checked").boolean(d.checked);
        w.endObject();
    });
    w.key("events").list(s.events, [](json::Writer& w, const Event& e) {
        w.beginObject();
        w.key("id").integer(e.id);
        w.key("kind").string(e.kind);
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

// ---------------------------------------------------------------- sessions

Monitor::Monitor(Prober probes, EngineTimings timings) : probes_(std::move(probes)), timings_(timings) {
    std::lock_guard lock(mutex_);
    publish();
}

Monitor::~Monitor() {
    stop();
    std::unique_lock lock(tasks_->mutex);
    tasks_->idle.wait(lock, [&] { return tasks_->live == 0; });
}

Status Monitor::start(const Config& plan) {
    auto list = targets(plan);  // before the lock and before the running test
    if (!list) return list.error();

    std::lock_guard lock(mutex_);
    if (data_.running) return Error{runningMessage};

    SessionContext context;
    cancel_ = context;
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
    for (auto& ip : *list) fresh.devices->push_back(Device{.ip = std::move(ip)});
    fresh.events.emplace();
    data_ = std::move(fresh);
    publish();

    launch([this, context, n, plan] { discover(context, n, plan); });
    return {};
}

void Monitor::stop() {
    std::lock_guard lock(mutex_);
    if (cancel_) cancel_->cancel();
    data_.running = false;
    publish();
}

bool Monitor::active(std::int64_t s) const { return s == data_.session && data_.running; }

std::vector<std::int64_t> Monitor::indices(std::int64_t s, bool known) {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> positions;
    if (!active(s) || !data_.devices) return positions;
    const auto& devices = *data_.devices;
    for (std::size_t p = 0; p < devices.size(); ++p)
        if ((devices[p].state != "unknown") == known) positions.push_back(static_cast<std::int64_t>(p));
    return positions;
}

// Serialising here, once per change and by the engine, keeps the cost of
// GET /api/state out of the lock: however many clients poll, each takes a
// pointer under it. The bytes are framed by `reply`, line feed included.
void Monitor::publish() {
    json::Writer w;
    writeJson(w, data_);
    Response framed;
    reply(framed, 200, w.take());
    answer_.body = std::make_shared<const std::string>(std::move(framed.body));
    ++answer_.generation;
}

Monitor::StateAnswer Monitor::state() {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::string Monitor::stateJson() {
    const auto body = state().body;
    return body->substr(0, body->size() - 1);  // without the line feed
}

Snapshot Monitor::snapshot() {
    std::lock_guard lock(mutex_);
    return data_;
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

// ---------------------------------------------------------------- rounds

namespace {

// The result queue of one pass: room for every result, so no worker ever
// waits; closed when the last worker has finished. The taker takes whatever
// has come in at once. It is woken for each result only when it wants them
// as they come; otherwise only when the queue closes, which spares a thread
// switch per probe.
class ResultQueue {
public:
    ResultQueue(std::size_t workers, bool prompt) : workers_(workers), prompt_(prompt) {}

    void put(Observation o) {
        std::unique_lock lock(mutex_);
        items_.push_back(std::move(o));
        if (prompt_) wake(lock);
    }
    // A worker has stopped; the last one closes the queue.
    void workerDone() {
        std::unique_lock lock(mutex_);
        if (--workers_ == 0) wake(lock);
    }
    // The results in so far (at least one), or none once the queue is
    // closed and empty.
    std::vector<Observation> take() {
        std::unique_lock lock(mutex_);
        while (items_.empty() && workers_ > 0) {
            sleeping_ = true;
            ready_.wait(lock);
        }
        sleeping_ = false;
        std::vector<Observation> taken;
        taken.swap(items_);
        return taken;
    }

private:
    void wake(std::unique_lock<std::mutex>& lock) {
        if (!sleeping_) return;
        sleeping_ = false;
        lock.unlock();
        ready_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Observation> items_;
    std::size_t workers_;
    const bool prompt_;
    bool sleeping_ = false;  // the taker waits
};

}  // namespace

// What the workers of one pass share. Each worker holds it until its very
// last step, so the pass may end (and its caller return) while a worker is
// still signing off.
struct Monitor::Pass {
    Pass(SessionContext context, Config plan, std::vector<std::int64_t> positions,
         std::vector<std::string> addresses, std::size_t workers, bool prompt, ProbeStart start)
        : context(std::move(context)),
          plan(std::move(plan)),
          positions(std::move(positions)),
          addresses(std::move(addresses)),
          results(workers, prompt),
          start(std::move(start)) {}

    const SessionContext context;
    const Config plan;
    const std::vector<std::int64_t> positions;
    const std::vector<std::string> addresses;
    // The job queue: positions 0 to n-1 of the pass's own list, all there
    // before any worker starts; taking a job is one atomic increment.
    std::atomic<std::size_t> next{0};
    ResultQueue results;
    const ProbeStart start;  // set when the workers hold no thread

    // The next job, or nothing when none is left or the session has ended.
    std::optional<std::size_t> take() {
        const std::size_t i = next.fetch_add(1);
        if (i >= addresses.size() || context.done()) return std::nullopt;
        return i;
    }
    static Observation observe(std::int64_t index, ProbeResult r) {
        return Observation{.index = index, .up = r.up, .err = std::move(r.error)};
    }
};

void Monitor::work(Pass& pass) {
    while (auto i = pass.take()) {
        Observation o{.index = pass.positions[*i]};
        try {
            o = Pass::observe(o.index, probes_.blocking(pass.context, pass.addresses[*i], pass.plan));
        } catch (...) {
            // A probe that throws simply got no answer.
        }
        pass.results.put(std::move(o));
    }
}

// One worker of a pass that holds no thread: it starts the probe of its
// next job, and the probe's result starts the one after. A result handed
// over before its start returned is taken up by the loop here, so a run of
// results known at once never nests.
struct Monitor::ThreadlessWorker : std::enable_shared_from_this<ThreadlessWorker> {
    explicit ThreadlessWorker(std::shared_ptr<Pass> pass) : pass(std::move(pass)) {}

    void next() {
        while (auto i = pass->take()) {
            const std::int64_t index = pass->positions[*i];
            phase.store(starting);
            try {
                pass->start(pass->context, pass->addresses[*i], pass->plan,
                            [self = shared_from_this(), index](ProbeResult r) {
                                self->pass->results.put(Pass::observe(index, std::move(r)));
                                // Still inside the start: it goes on from there.
                                if (self->phase.exchange(handedOver) == starting) return;
                                self->next();
                            });
            } catch (...) {
                // A probe that can not even start simply got no answer.
                pass->results.put(Observation{.index = index});
                continue;
            }
            if (phase.exchange(returned) != handedOver) return;  // the result will take it on
        }
        pass->results.workerDone();
    }

    enum Phase { starting, returned, handedOver };
    const std::shared_ptr<Pass> pass;
    std::atomic<Phase> phase{starting};
};

void Monitor::sweep(const SessionContext& context, std::int64_t s, const std::vector<std::int64_t>& positions,
                    std::size_t workers, Delivery delivery, const Handler& handler, const Config& plan) {
    if (positions.empty()) return;
    std::vector<std::string> addresses;
    {
        std::lock_guard lock(mutex_);
        if (!active(s)) return;
        addresses.reserve(positions.size());
        for (auto p : positions) addresses.push_back((*data_.devices)[static_cast<std::size_t>(p)].ip);
    }

    const std::size_t k = std::min(addresses.size(), workers);
    auto pass = std::make_shared<Pass>(context, plan, positions, std::move(addresses), k,
                                       delivery == Delivery::asTheyCome, probes_.start);
    if (pass->start) {
        for (std::size_t w = 0; w < k; ++w) std::make_shared<ThreadlessWorker>(pass)->next();
    } else {
        std::size_t started = 0;
        while (started < k && pool_.run([this, pass] {
            work(*pass);
            pass->results.workerDone();
        }))
            ++started;
        // Fewer threads than planned: the started ones share all the jobs.
        for (std::size_t w = started; w < k; ++w) pass->results.workerDone();
        if (started == 0) work(*pass);  // not even one thread: probe on this task
    }

    for (auto taken = pass->results.take(); !taken.empty(); taken = pass->results.take())
        for (const auto& o : taken)
            if (!context.done()) handler(o);
}

void Monitor::discover(SessionContext context, std::int64_t s, Config plan) {
    bool first = true;
    while (!context.done()) {
        auto unknown = indices(s, false);
        sweep(context, s, unknown, timings_.discoveryWorkers, Delivery::asTheyCome,
              [&](const Observation& o) {
                  std::lock_guard lock(mutex_);
                  if (!active(s)) return;
                  Device& d = (*data_.devices)[static_cast<std::size_t>(o.index)];
                  bool changed = !d.checked;
                  d.checked = true;
                  if (o.err) {
                      changed = changed || data_.problem != o.err->message;
                      data_.problem = o.err->message;
                  } else if (o.up && d.state == "unknown") {
                      d.state = "online";
                      d.last = nowMillis();
                      changed = true;
                  }
                  if (changed) publish();
              },
              plan);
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

void Monitor::watch(SessionContext context, std::int64_t s, Config plan) {
    while (!context.done()) {
        const auto t0 = std::chrono::steady_clock::now();
        auto known = indices(s, true);
        std::vector<Observation> round;
        round.reserve(known.size());
        sweep(context, s, known, timings_.watchWorkers, Delivery::atTheEnd,
              [&](const Observation& o) { round.push_back(o); }, plan);
        if (context.done()) return;
        applyRound(s, std::move(round), nowMillis());
        auto wait = timings_.watchPeriod - (std::chrono::steady_clock::now() - t0);
        if (wait <= timings_.watchMinWait) wait = timings_.watchMinWait;
        if (!waitFor(context, wait)) return;
    }
}

void Monitor::applyRound(std::int64_t s, std::vector<Observation> results, std::int64_t t) {
    std::lock_guard lock(mutex_);
    if (!active(s)) return;
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    std::vector<std::string> down, up;
    auto& devices = *data_.devices;
    for (const auto& o : results) {
        if (o.index < 0 || static_cast<std::size_t>(o.index) >= devices.size()) continue;
        Device& d = devices[static_cast<std::size_t>(o.index)];
        if (o.err) {
            data_.problem = o.err->message;
            d.misses = 0;
        } else if (o.up) {
            if (d.state == "offline") up.push_back(d.ip);
            d.state = "online";
            d.last = t;
            d.misses = 0;
        } else {
            ++d.misses;
            if (d.state == "online" && d.misses >= missesToOffline) {
                d.state = "offline";
                down.push_back(d.ip);
            }
        }
    }
    auto record = [&](const char* kind, std::vector<std::string>& ips) {
        if (ips.empty()) return;
        data_.events->push_back(Event{.id = ++id_, .kind = kind, .at = t, .ips = std::move(ips)});
        if (data_.events->size() > maxEvents)
            data_.events->erase(data_.events->begin(),
                                data_.events->begin() + static_cast<std::ptrdiff_t>(data_.events->size() - maxEvents));
    };
    record("down", down);
    record("up", up);
    data_.lastRound = t;
    publish();
}

// ---------------------------------------------------------------- routes

// The answer's bytes are shared, not copied, and written after the lock is
// released, so a client that does not read can never hold the Monitor lock.
void serveState(Monitor& monitor, const Request&, Response& res) {
    auto body = monitor.state().body;
    reply(res, 200, {});  // the status and headers of every JSON answer
    res.body.clear();
    res.shared = std::move(body);
}

void serveStart(Monitor& monitor, const Request& req, Response& res) {
    Config plan;
    if (!readBody(req, [&](const json::Value& v) { return readJson(v, plan); }).empty()) {
        replyError(res, 400, badPlanBody);
        return;
    }
    Status started = monitor.start(plan);
    if (!started) {
        replyError(res, 400, started.error().message);
        return;
    }
    reply(res, 200, "true");
}

void serveStop(Monitor& monitor, const Request&, Response& res) {
    monitor.stop();
    reply(res, 200, "true");
}
