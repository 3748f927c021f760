/*
 * A lease tracks one request body's bytes against the budget. open marks a lease small or large by
 * the route's limit, growTo takes only the difference from what the lease already holds, and the
 * destructor gives the whole back. Small leases count against one shared pool, and large ones
 * against both the process total and the client's entry, all under one mutex.
 */
#include "http/body_budget.hpp"

BodyLease::~BodyLease() {
    if (budget_ && held_ > 0) budget_->giveBack(client_, small_, held_);
}

bool BodyLease::growTo(std::size_t bytes) {
    // A default lease has no budget and refuses any growth; asking for no more than is held
    // succeeds without touching the budget.
    if (!budget_ || bytes <= held_) return budget_ != nullptr;
    if (!budget_->take(client_, small_, bytes - held_)) return false;
    held_ = bytes;
    return true;
}

BodyLease BodyBudget::open(std::string client, std::size_t bodyLimit) {
    BodyLease lease;
    lease.budget_ = this;
    lease.client_ = std::move(client);
    lease.small_ = bodyLimit <= limits_.smallBody;
    return lease;
}

bool BodyBudget::take(const std::string& client, bool small, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (small) {
        // Subtracting from the limit, rather than adding to what is held, keeps the comparison
        // from overflowing.
        if (bytes > limits_.small - smallHeld_) return false;
        smallHeld_ += bytes;
        return true;
    }
    auto mine = byClient_.find(client);
    const std::size_t own = mine == byClient_.end() ? 0 : mine->second;
    if (bytes > limits_.total - held_ || bytes > limits_.perClient - own) return false;
    held_ += bytes;
    byClient_[client] = own + bytes;
    return true;
}

void BodyBudget::giveBack(const std::string& client, bool small, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (small) {
        smallHeld_ -= bytes;
        return;
    }
    held_ -= bytes;
    auto mine = byClient_.find(client);
    if (mine == byClient_.end()) return;
    mine->second -= bytes;
    if (mine->second == 0) byClient_.erase(mine);
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t BodyBudget::heldBy(const std::string& client) const {
    std::lock_guard lock(mutex_);
    auto mine = byClient_.find(client);
    return mine == byClient_.end() ? 0 : mine->second;
}

std::size_t BodyBudget::heldSmall() const {
    std::lock_guard lock(mutex_);
    return smallHeld_;
}
