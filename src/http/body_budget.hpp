// The bytes of request bodies the process holds, leased as they arrive:
// one allowance for the whole process with a share for each client, and a
// small allowance apart for the small bodies (logins) so that big uploads
// never crowd them out.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

struct BodyBudgetLimits {
    std::size_t total = 32 * 1024 * 1024;     // the large bodies of every client
    std::size_t perClient = 2 * 1024 * 1024;  // the large bodies of one client
    // A body whose route takes at most `smallBody` bytes is leased from
    // `small` instead; no client share applies there (its bound is the
    // connection cap times `smallBody`).
    std::size_t smallBody = 4096;
    std::size_t small = 1024 * 1024;
};

class BodyBudget;

// One request body's share: empty at first, grown as its bytes arrive,
// given back whole when the lease goes.
class BodyLease {
public:
    BodyLease() = default;
    BodyLease(BodyLease&& other) noexcept { swap(other); }
    BodyLease& operator=(BodyLease&& other) noexcept {
        BodyLease gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~BodyLease();

    // Grows the lease to `bytes` (never shrinks it); false, and unchanged,
    // when the client's share or the allowance would be passed.
    bool growTo(std::size_t bytes);
    std::size_t held() const { return held_; }

private:
    friend class BodyBudget;
    void swap(BodyLease& other) noexcept {
        std::swap(budget_, other.budget_);
        std::swap(client_, other.client_);
        std::swap(small_, other.small_);
        std::swap(held_, other.held_);
    }
    BodyBudget* budget_ = nullptr;
    std::string client_;
    bool small_ = false;
    std::size_t held_ = 0;
};

// Threads: any.
class BodyBudget {
public:
    explicit BodyBudget(BodyBudgetLimits limits = {}) : limits_(limits) {}

    // An empty lease for a body of at most `bodyLimit` bytes from `client`.
    BodyLease open(std::string client, std::size_t bodyLimit);

    // Bytes leased now: all large bodies, one client's, the small ones.
    std::size_t held() const;
    std::size_t heldBy(const std::string& client) const;
    std::size_t heldSmall() const;

private:
    friend class BodyLease;
    bool take(const std::string& client, bool small, std::size_t bytes);
    void giveBack(const std::string& client, bool small, std::size_t bytes);

    const BodyBudgetLimits limits_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t smallHeld_ = 0;
    std::unordered_map<std::string, std::size_t> byClient_;
};
