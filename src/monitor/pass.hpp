// One pass: a list of probes run by a bounded number of workers, their
// results handed to the caller on its own thread. Where the prober starts
// probes without a thread, the workers hold none; otherwise they are
// threads of the long-lived pool.
#pragma once

#include "common/session.hpp"
#include "monitor/round.hpp"
#include "monitor/workers.hpp"
#include "probe/probe.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Whether a pass's caller handles each result as it comes (discovery shows
// its progress) or needs them only once the pass is over (a watch round is
// applied whole): then it is woken just once.
enum class Delivery { asTheyCome, atTheEnd };

struct PassRequest {
    SessionContext context;                // the session; once it ends no job starts
    std::vector<std::int64_t> positions;   // the device position of each job
    std::vector<ProbeTarget> targets;      // what each job probes, in the same order
    std::size_t workers = 1;               // at most this many probes at once
    Delivery delivery = Delivery::asTheyCome;
};

// Runs the pass and returns once every job is done or the session has
// ended. `handler` gets each result (its index the job's position) on the
// calling thread, never after the session ended.
void runPass(PassRequest request, const Prober& probes, WorkerPool& pool,
             const std::function<void(const Observation&)>& handler);
