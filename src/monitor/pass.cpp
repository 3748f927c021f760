#include "monitor/pass.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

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

// What the workers of one pass share. Each worker holds it until its very
// last step, so the pass may end (and its caller return) while a worker is
// still signing off.
struct Pass {
    Pass(PassRequest request, std::size_t workers, const Prober& probes)
        : request(std::move(request)),
          results(workers, this->request.delivery == Delivery::asTheyCome),
          probes(probes) {}

    const PassRequest request;
    // The job queue: positions 0 to n-1 of the request's lists, all there
    // before any worker starts; taking a job is one atomic increment.
    std::atomic<std::size_t> next{0};
    ResultQueue results;
    const Prober probes;

    // The next job, or nothing when none is left or the session has ended.
    std::optional<std::size_t> take() {
        const std::size_t i = next.fetch_add(1);
        if (i >= request.targets.size() || request.context.done()) return std::nullopt;
        return i;
    }
    static Observation observe(std::int64_t index, ProbeResult r) {
        return Observation{.index = index, .up = r.up, .err = std::move(r.error)};
    }
};

// One worker thread of a pass: takes jobs until none is left.
void work(Pass& pass) {
    while (auto i = pass.take()) {
        Observation o{.index = pass.request.positions[*i]};
        try {
            o = Pass::observe(o.index, pass.probes.blocking(pass.request.context, pass.request.targets[*i]));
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
struct ThreadlessWorker : std::enable_shared_from_this<ThreadlessWorker> {
    explicit ThreadlessWorker(std::shared_ptr<Pass> pass) : pass(std::move(pass)) {}

    void next() {
        while (auto i = pass->take()) {
            const std::int64_t index = pass->request.positions[*i];
            phase.store(starting);
            try {
                pass->probes.start(pass->request.context, pass->request.targets[*i],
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

}  // namespace

void runPass(PassRequest request, const Prober& probes, WorkerPool& pool,
             const std::function<void(const Observation&)>& handler) {
    if (request.targets.empty()) return;
    const std::size_t k = std::min(request.targets.size(), request.workers);
    const SessionContext context = request.context;
    auto pass = std::make_shared<Pass>(std::move(request), k, probes);
    if (probes.start) {
        for (std::size_t w = 0; w < k; ++w) std::make_shared<ThreadlessWorker>(pass)->next();
    } else {
        std::size_t started = 0;
        while (started < k && pool.run([pass] {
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
