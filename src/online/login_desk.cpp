/*
 * Runs password checks one at a time on the desk's own thread, fed by two queues, with known
 * clients' entries always taken before strangers'. submit admits under the mutex and counts each
 * client's entries, waiting or running, in byClient_; run pops an entry and calls its check, or
 * its dropped callback once it has waited past longestWait. close marks the desk closed, hands
 * every queued entry to its dropped callback and joins the thread.
 */
#include "online/login_desk.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

// thread_ is declared last, so run starts only after limits_ and the queues exist.
LoginDesk::LoginDesk(LoginDeskLimits limits) : limits_(limits), thread_([this] { run(); }) {}

LoginDesk::~LoginDesk() { close(); }

LoginDesk::Admit LoginDesk::submit(const std::string& client, bool known, std::function<void()> check,
                                   std::function<void()> dropped) {
    std::function<void()> pushedOut;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Admit::full;
        // Known clients skip the per-client cap but are still counted, so release stays balanced.
        if (auto mine = byClient_.find(client); !known && mine != byClient_.end() && mine->second >= limits_.perClient)
            return Admit::clientBusy;
        if (known_.size() + strangers_.size() >= limits_.queued) {
            // A full queue admits only a known client, and only by evicting the newest stranger:
            // e.g. 16 strangers queued, a known login takes the 16th's place.
            if (!known || strangers_.empty()) return Admit::full;
            Entry last = std::move(strangers_.back());
            strangers_.pop_back();
            release(last.client);
            pushedOut = std::move(last.dropped);
        }
        ++byClient_[client];
        (known ? known_ : strangers_)
            .push_back(Entry{client, known, std::move(check), std::move(dropped), std::chrono::steady_clock::now()});
    }
    wake_.notify_one();
    // Runs after unlocking, so a dropped callback never holds the desk's mutex.
    if (pushedOut) pushedOut();
    return Admit::queued;
}

void LoginDesk::close() {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto* queue : {&known_, &strangers_}) {
            for (Entry& e : *queue) dropped.push_back(std::move(e.dropped));
            queue->clear();
        }
        byClient_.clear();
    }
    wake_.notify_one();
    for (auto& drop : dropped) drop();
    if (thread_.joinable()) thread_.join();
}

std::size_t LoginDesk::waiting() const {
    std::lock_guard lock(mutex_);
    return known_.size() + strangers_.size();
}

void LoginDesk::release(const std::string& client) {
    auto it = byClient_.find(client);
    if (it != byClient_.end() && --it->second == 0) byClient_.erase(it);
}

void LoginDesk::run() {
    // Only this thread: the nice value of a Linux thread is its own.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), limits_.niceness);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return closed_ || !known_.empty() || !strangers_.empty(); });
        if (closed_) return;
        auto& queue = known_.empty() ? strangers_ : known_;
        Entry entry = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        if (std::chrono::steady_clock::now() - entry.queuedAt > limits_.longestWait)
            entry.dropped();
        else
            entry.check();
        // Clearing the callbacks before relocking destroys what they captured outside the lock.
        entry.check = nullptr;
        entry.dropped = nullptr;
        lock.lock();
        // close has already emptied byClient_, so there is nothing to release.
        if (!closed_) release(entry.client);
    }
}
