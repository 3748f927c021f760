// The cancellable context of one session: every background task of the
// session and every probe it makes carry it, and `stop` ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

class SessionContext {
public:
    // A fresh context that depends on nothing else.
    SessionContext() : state_(std::make_shared<State>()) {}

    // Ends the context; later calls do nothing. Runs the registered
    // cancellation callbacks on the calling thread before it returns.
    void cancel() const {
        state_->source.request_stop();
        // Taking the mutex once orders the stop before the wake-up, so a
        // `waitFor` that tested the flag is already waiting when notified.
        { std::lock_guard lock(state_->mutex); }
        state_->woken.notify_all();
    }

    bool done() const { return state_->source.stop_requested(); }

    // Runs `callback` once when the context ends (at once if it has ended).
    // The registration lasts as long as the returned object; its destructor
    // waits for a callback already running on another thread, so whatever
    // the callback touches may be destroyed right after it.
    template <class Callback>
    [[nodiscard]] std::stop_callback<Callback> onCancel(Callback callback) const {
        return std::stop_callback<Callback>(state_->source.get_token(), std::move(callback));
    }

private:
    friend bool waitFor(const SessionContext& context, std::chrono::nanoseconds delay);
    struct State {
        std::stop_source source;
        std::mutex mutex;
        std::condition_variable woken;
    };
    std::shared_ptr<State> state_;
};

// Waits for the delay: true when it ran out, false when the context ended first.
inline bool waitFor(const SessionContext& context, std::chrono::nanoseconds delay) {
    auto& state = *context.state_;
    std::unique_lock lock(state.mutex);
    bool ended = state.woken.wait_for(lock, delay, [&] { return state.source.stop_requested(); });
    return !ended;
}
