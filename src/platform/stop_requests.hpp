// The user's or the system's request that the program end (SIGTERM or
// Ctrl-C on Linux; Ctrl-C, Ctrl-Break or the console closing on Windows),
// turned into a call the program answers with a graceful stop.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// While it lives, a stop request no longer ends the process at once:
// `stop` is called instead, once, on a thread of its own. Create it before
// any other thread starts (on Linux they inherit the blocked signals it
// relies on) and let it outlive everything `stop` reaches.
class StopRequests {
public:
    explicit StopRequests(std::function<void()> stop);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
