// The probe loop's thread.
#include "probe/loop.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <iterator>
#include <thread>

namespace probe {

boost::asio::io_context& loop() {
    // Made once and never destroyed: the thread runs until the process
    // ends, so nothing may be torn down under it at exit.
    static boost::asio::io_context* const context = [] {
        auto* made = new boost::asio::io_context(1);
        std::thread([made] {
            auto busy = boost::asio::make_work_guard(*made);
            while (true) {
                try {
                    made->run();
                } catch (...) {
                    // A handler that throws loses its own probe only.
                }
            }
        }).detach();
        return made;
    }();
    return *context;
}

void Deadlines::add(std::uint64_t key, Clock::time_point deadline) {
    auto at = entries_.end();
    while (at != entries_.begin() && std::prev(at)->deadline > deadline) --at;
    entries_.insert(at, Entry{deadline, key});
    if (!armed_ || deadline < armedAt_) arm(deadline);
}

void Deadlines::arm(Clock::time_point at) {
    armed_ = true;
    armedAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](boost::system::error_code error) {
        if (error) return;  // moved to an earlier deadline
        armed_ = false;
        fired();
    });
}

void Deadlines::fired() {
    owner_.collect();
    const auto now = Clock::now();
    while (!entries_.empty() && entries_.front().deadline <= now) {
        const Entry due = entries_.front();
        entries_.pop_front();
        // Expiring may begin new waits, which land behind these.
        if (owner_.waiting(due.key, due.deadline)) owner_.expire(due.key);
    }
    // Waits that have ended meanwhile need no timer of their own.
    while (!entries_.empty() && !owner_.waiting(entries_.front().key, entries_.front().deadline)) entries_.pop_front();
    if (!entries_.empty() && (!armed_ || entries_.front().deadline < armedAt_)) arm(entries_.front().deadline);
}

}  // namespace probe
