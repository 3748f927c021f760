#include "probe/probe.hpp"

#include <future>
#include <memory>

ProbeResult waitForResult(const std::function<void(ProbeDone)>& start) {
    // The promise belongs to the callback, so it outlives the hand-over
    // even when the waiter wakes and returns at once.
    auto result = std::make_shared<std::promise<ProbeResult>>();
    auto arrived = result->get_future();
    start([result](ProbeResult r) { result->set_value(std::move(r)); });
    return arrived.get();
}
