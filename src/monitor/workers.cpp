// The worker pool: idle threads wait on one queue; a task goes to one of
// them when there is one, otherwise to a thread made for it.
#include "monitor/workers.hpp"

#include <system_error>
#include <thread>

WorkerPool::WorkerPool(std::chrono::nanoseconds idleLimit) : idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->work.notify_all();
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

bool WorkerPool::run(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    if (state_->idle > 0) {
        // Promised to one idle thread: whichever wakes first takes it.
        --state_->idle;
        state_->queue.push_back(std::move(task));
        state_->work.notify_one();
        return true;
    }
    try {
        std::thread(loop, state_, std::move(task), idleLimit_).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++state_->threads;
    return true;
}

std::size_t WorkerPool::threads() {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t WorkerPool::idleThreads() {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

void WorkerPool::loop(std::shared_ptr<State> state, std::function<void()> first,
                      std::chrono::nanoseconds idleLimit) {
    std::function<void()> task = std::move(first);
    std::unique_lock lock(state->mutex);
    while (true) {
        lock.unlock();
        task();
        task = nullptr;  // whatever it holds is released outside the lock
        lock.lock();
        ++state->idle;
        state->work.wait_for(lock, idleLimit, [&] { return !state->queue.empty() || state->closing; });
        if (!state->queue.empty()) {
            // The task's promise already took this thread off the idle count.
            task = std::move(state->queue.front());
            state->queue.pop_front();
            continue;
        }
        // Closing, or idle for too long. A task promised to an idle thread
        // is always in the queue, so no promise is broken here.
        --state->idle;
        --state->threads;
        state->ended.notify_all();
        return;
    }
}
