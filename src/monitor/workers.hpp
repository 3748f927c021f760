// Long-lived threads for the workers of the discovery and watch passes, so
// that a pass every second does not create and join its threads anew.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class WorkerPool {
public:
    // A thread that has had nothing to do for `idleLimit` ends.
    explicit WorkerPool(std::chrono::nanoseconds idleLimit = std::chrono::seconds(30));
    // Waits until every thread has ended; tasks under way run to their end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` at once on an idle thread, or on a new one when every
    // thread is busy: a task never waits for another. False when no thread
    // can be had (the task is then not run).
    bool run(std::function<void()> task);

    // Threads alive now, busy or idle; and the idle ones among them.
    std::size_t threads();
    std::size_t idleThreads();

private:
    // Shared with the threads, so that a thread which has just counted
    // itself out may still notify after the pool is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable work;   // a task was queued, or closing
        std::condition_variable ended;  // a thread ended
        std::deque<std::function<void()>> queue;  // never longer than `idle`
        std::size_t threads = 0;
        std::size_t idle = 0;  // threads waiting for a task and not yet promised one
        bool closing = false;
    };
    static void loop(std::shared_ptr<State> state, std::function<void()> first,
                     std::chrono::nanoseconds idleLimit);

    const std::chrono::nanoseconds idleLimit_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};
