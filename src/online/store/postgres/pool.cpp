/*
 * Lends slots of a fixed array of connections to one request at a time. acquire waits on the mutex
 * and condition variable for a slot that is not busy and marks it busy, then connects outside the
 * lock if the slot has no connection. The Lease it returns gives the slot back when destroyed, and
 * release then discards a connection that drop marked before waking one waiter.
 */
#include "online/store/postgres/pool.hpp"

#include <chrono>

namespace {

std::int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Pool::Pool(std::string uri, std::size_t size) : uri_(std::move(uri)), slots_(size) {}

Result<Pool::Lease> Pool::acquire() {
    std::size_t slot = 0;
    {
        std::unique_lock hold(mutex_);
        auto free = [&] {
            // A connected slot first, so that an idle pool does not reconnect needlessly.
            for (int pass = 0; pass < 2; ++pass)
                for (std::size_t i = 0; i < slots_.size(); ++i)
                    if (!slots_[i].busy && (pass == 1 || slots_[i].connection)) {
                        slot = i;
                        return true;
                    }
            return false;
        };
        if (!freed_.wait_for(hold, std::chrono::milliseconds(poolWaitMs), free))
            return Error{"no connection to the ledger's database came free"};
        slots_[slot].busy = true;
    }
    // Made before any connecting, so that every early return below still frees the slot through
    // the lease's destructor.
    Lease lease(*this, slot);
    Slot& s = slots_[slot];
    if (!s.connection) {
        const std::int64_t now = steadyMs();
        // A slot whose connect failed at 1000 ms answers at once until 1500 ms rather than waiting
        // for another host timeout.
        if (now < s.nextTry) return Error{"the ledger's database could not be reached a moment ago"};
        auto made = pg::Connection::open(uri_, connectTimeoutSeconds);
        if (!made) {
            // Only failed connects set nextTry; a success leaves the old value, which is already
            // in the past.
            s.nextTry = now + reconnectGapMs;
            return made.error();
        }
        s.connection = std::move(*made);
    }
    return lease;
}

void Pool::release(std::size_t slot) {
    std::lock_guard hold(mutex_);
    Slot& s = slots_[slot];
    if (s.dropping) {
        s.connection.reset();
        s.dropping = false;
    }
    s.busy = false;
    freed_.notify_one();
}

Pool::Lease::~Lease() {
    if (pool_) pool_->release(slot_);
}

pg::Connection& Pool::Lease::operator*() const {
    return *pool_->slots_[slot_].connection;
}

void Pool::Lease::drop() {
    pool_->slots_[slot_].dropping = true;
}
