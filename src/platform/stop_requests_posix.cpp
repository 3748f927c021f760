// Stop requests on POSIX: SIGTERM and SIGINT are blocked in every thread
// and taken by one waiting thread instead of their default action.
#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <thread>

#include "platform/stop_requests.hpp"

namespace platform {

namespace {

// How often the waiting thread looks whether it should end.
constexpr long turnNanoseconds = 200'000'000;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

struct StopRequests::State {
    sigset_t previous{};
    std::jthread waiter;
};

StopRequests::StopRequests(std::function<void()> stop) : state_(std::make_unique<State>()) {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &state_->previous);
    state_->waiter = std::jthread([set, stop = std::move(stop)](std::stop_token ending) {
        const timespec turn{.tv_sec = 0, .tv_nsec = turnNanoseconds};
        bool stopped = false;
        // Later requests are taken too (and ignored) until the program is
        // done, so that a second Ctrl-C does not cut the stop short.
        while (!ending.stop_requested())
            if (::sigtimedwait(&set, nullptr, &turn) > 0 && !stopped) {
                stopped = true;
                stop();
            }
    });
}

StopRequests::~StopRequests() {
    state_->waiter.request_stop();
    state_->waiter.join();
    ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

}  // namespace platform
