// The switch lookups a session starts by itself: after the discovery
// passes the monitor reports and every minute while a session runs, each
// only when switches are set. Neither the monitor nor the port lookup
// knows the other; this is where they meet.
//
// Threads: one timer thread of its own. The monitor's hook runs on its
// discovery thread and only asks the lookup, which returns at once, so the
// watch rounds never wait for a switch. Lifetime: the monitor and the
// lookup must outlive it; the destructor clears the hook and joins the
// timer. The lookup must also outlive the monitor, whose discovery thread
// may still be inside the hook while the monitor ends.
#pragma once

#include "monitor/monitor.hpp"
#include "switches/port_lookup.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class LookupTriggers {
public:
    LookupTriggers(Monitor& monitor, switches::PortLookup& lookup,
                   std::chrono::nanoseconds period = std::chrono::seconds(60));
    ~LookupTriggers();
    LookupTriggers(const LookupTriggers&) = delete;
    LookupTriggers& operator=(const LookupTriggers&) = delete;

private:
    void tick();

    Monitor& monitor_;
    switches::PortLookup& lookup_;
    const std::chrono::nanoseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread timer_;
};
