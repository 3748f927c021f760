// A few connections to the ledger's PostgreSQL, shared by one process's
// requests: one request holds one connection at a time, for one statement
// or one transaction. A connection found gone is dropped and made again on
// a later request (at most every reconnectGapMs per slot), so the pool
// mends itself once the server, or a promoted standby the URI also names,
// answers again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "online/store/postgres/pg.hpp"

// As many as the site's workers, so that no request waits for a connection
// while a worker is free.
inline constexpr std::size_t poolConnections = 6;
inline constexpr std::int64_t reconnectGapMs = 500;
// How long a request waits for a free connection before it is answered 503.
inline constexpr std::int64_t poolWaitMs = 10'000;
// Per host, when the URI gives no connect_timeout.
inline constexpr int connectTimeoutSeconds = 4;

class Pool {
public:
    Pool(std::string uri, std::size_t size);

    class Lease {
    public:
        Lease(Pool& pool, std::size_t slot) : pool_(&pool), slot_(slot) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(other.slot_) { other.pool_ = nullptr; }
        Lease(const Lease&) = delete;
        ~Lease();
        pg::Connection& operator*() const;
        pg::Connection* operator->() const { return &**this; }
        // The connection is not to be used again: it goes when the lease does.
        void drop();

    private:
        Pool* pool_;
        std::size_t slot_;
    };

    // A connected connection, or an error with libpq's words (no password)
    // when none is free within poolWaitMs or it cannot be made now.
    Result<Lease> acquire();

private:
    struct Slot {
        std::unique_ptr<pg::Connection> connection;
        bool busy = false;
        bool dropping = false;
        std::int64_t nextTry = 0;  // steady ms
    };
    void release(std::size_t slot);

    std::string uri_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Slot> slots_;
};
