// The probe loop (Linux and macOS): one thread for the whole process that
// sends every probe, waits for every answer and time-out, and hands each
// result on. A probe waiting for its answer costs no thread, and an answer
// starts the next probe without waking anybody.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace probe {

// The loop's context; its thread starts on first use and runs for the life
// of the process.
boost::asio::io_context& loop();

// Runs `work` on the loop's thread: right here when already on it,
// otherwise as soon as the loop gets to it.
template <class Work>
void onLoop(Work&& work) {
    auto& context = loop();
    if (context.get_executor().running_in_this_thread())
        std::forward<Work>(work)();
    else
        boost::asio::post(context, std::forward<Work>(work));
}

// The time-outs of many waits on the loop, kept on one timer. Waits of
// equal length end in the order they began, so the list stays sorted by
// merely appending; a shorter wait is sorted in.
class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    struct Owner {
        // Called first when the timer fires, to take in whatever has
        // arrived in time.
        std::function<void()> collect;
        // Whether `key` still waits; a key whose wait has ended, or has
        // begun again with another deadline, is passed over.
        std::function<bool(std::uint64_t key, Clock::time_point deadline)> waiting;
        // The wait of `key` has run out.
        std::function<void(std::uint64_t key)> expire;
    };

    explicit Deadlines(Owner owner) : owner_(std::move(owner)), timer_(loop()) {}

    // On the loop's thread, like everything below.
    void add(std::uint64_t key, Clock::time_point deadline);

private:
    struct Entry {
        Clock::time_point deadline;
        std::uint64_t key;
    };
    void arm(Clock::time_point at);
    void fired();

    const Owner owner_;
    boost::asio::steady_timer timer_;
    std::deque<Entry> entries_;  // by deadline; may name waits that have ended
    bool armed_ = false;         // the timer is set ...
    Clock::time_point armedAt_;  // ... for this deadline
};

}  // namespace probe
