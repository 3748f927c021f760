// Stop requests on Windows: a console control handler. For Ctrl-C and
// Ctrl-Break the process goes on once the handler returns; for the console
// closing (or the user logging off) Windows ends it when the handler
// returns, so the handler waits, within the few seconds Windows allows,
// for the program to finish.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/stop_requests.hpp"

namespace platform {

namespace {

// Windows ends a closing console's process after about five seconds.
constexpr std::chrono::milliseconds closingWait{4500};

struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::function<void()> stop;  // empty once called, or once the program is done
    bool finished = false;
};
Shared shared;

BOOL WINAPI onControl(DWORD event) {
    std::function<void()> stop;
    {
        std::lock_guard hold(shared.mutex);
        stop = std::move(shared.stop);
        shared.stop = nullptr;
    }
    if (stop) stop();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        std::unique_lock hold(shared.mutex);
        shared.done.wait_for(hold, closingWait, [] { return shared.finished; });
    }
    return TRUE;
}

}  // namespace

struct StopRequests::State {};

StopRequests::StopRequests(std::function<void()> stop) : state_(std::make_unique<State>()) {
    {
        std::lock_guard hold(shared.mutex);
        shared.stop = std::move(stop);
        shared.finished = false;
    }
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

StopRequests::~StopRequests() {
    ::SetConsoleCtrlHandler(onControl, FALSE);
    std::lock_guard hold(shared.mutex);
    shared.stop = nullptr;
    shared.finished = true;
    shared.done.notify_all();
}

}  // namespace platform
