/*
 * Starts port lookups in two ways: after each monitor discovery pass, with that pass's addresses,
 * and every period on a timer thread, with the session addresses while the monitor runs. Either
 * way only when switches are known. The destructor drops the callback, then stops and joins the
 * thread.
 */
#include "main/lookups.hpp"

LookupTriggers::LookupTriggers(Monitor& monitor, switches::PortLookup& lookup, std::chrono::nanoseconds period)
    : monitor_(monitor), lookup_(lookup), period_(period) {
    monitor_.onDiscoveryPass([&lookup](std::vector<std::string> addresses) {
        if (!lookup.switches().empty()) lookup.lookUp(std::move(addresses));
    });
    timer_ = std::thread([this] { tick(); });
}

LookupTriggers::~LookupTriggers() {
    monitor_.onDiscoveryPass({});
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    timer_.join();
}

void LookupTriggers::tick() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [&] { return stopping_; })) {
        // The lock is released during lookUp, so the destructor can set stopping_ without waiting
        // for it.
        lock.unlock();
        if (monitor_.running() && !lookup_.switches().empty()) lookup_.lookUp(monitor_.sessionAddresses());
        lock.lock();
    }
}
