/*
 * Keeps every open connection's slot in one list guarded by one mutex. `admit` applies the
 * per-client cap and then the overall cap, and evicts a slot at either one to make room. `claim`
 * moves a slot to the client its request names, under the same per-client cap. `setPhase` feeds
 * the ranking that eviction uses, `leave` drops a slot, and `closeDoors` stops admissions.
 */
#include "http/admission.hpp"

#include <algorithm>
#include <utility>

// The one idle longest goes first (a browser opens a new connection when
// it needs one), or else the one whose request has been arriving longest.
// A connection being answered is never picked. It leaves the count at
// once; its own loop closes it.
bool Admission::evictOne(const std::string* client, const Slot* spare) {
    // Idle slots rank 0 and others rank 1, with ties going to the earliest `since`. For example,
    // an idle slot beats a reading one even if the reading one is older.
    auto rank = [](const Slot& s) { return std::pair(s.phase == Phase::idle ? 0 : 1, s.since); };
    auto victim = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        const Slot& s = **it;
        // `spare` is the slot being claimed, so it never evicts itself. A non-null `client` limits
        // the choice to that client's slots.
        if (s.phase == Phase::busy || &s == spare || (client && s.client != *client)) continue;
        if (victim == open_.end() || rank(s) < rank(**victim)) victim = it;
    }
    if (victim == open_.end()) return false;
    std::shared_ptr<Slot> closing = std::move(*victim);
    open_.erase(victim);
    closing->close(false);
    return true;
}

Admission::Verdict Admission::admit(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    if (closed_) return Verdict::refused;
    // An empty client is an uncapped peer, so it skips the per-client check and faces only the
    // overall cap.
    if (perClient_ > 0 && !slot->client.empty()) {
        auto mine = std::ranges::count_if(open_, [&](const auto& o) { return o->client == slot->client; });
        if (static_cast<std::size_t>(mine) >= perClient_ && !evictOne(&slot->client, nullptr))
            return Verdict::refused;
    }
    // `full` means no slot could be evicted, because every one is busy.
    if (open_.size() >= cap_ && !evictOne(nullptr, nullptr)) return Verdict::full;
    slot->since = std::chrono::steady_clock::now();
    open_.push_back(slot);
    return Verdict::admitted;
}

bool Admission::claim(Slot& slot, const std::string& client) {
    std::lock_guard lock(mutex_);
    if (slot.client == client) return true;
    if (perClient_ > 0) {
        // The slot itself is left out of the count, so it is never counted against the client it
        // is joining.
        auto mine = std::ranges::count_if(open_, [&](const auto& o) { return o.get() != &slot && o->client == client; });
        if (static_cast<std::size_t>(mine) >= perClient_ && !evictOne(&client, &slot)) return false;
    }
    slot.client = client;
    return true;
}

void Admission::setPhase(Slot& slot, Phase phase, std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mutex_);
    slot.phase = phase;
    slot.since = since;
}

std::size_t Admission::leave(const Slot& slot) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& o) { return o.get() == &slot; });
    return open_.size();
}

// Returns copies so the caller can close them outside the lock. The slots stay listed until each
// one calls `leave`.
std::vector<std::shared_ptr<Slot>> Admission::closeDoors() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return {open_.begin(), open_.end()};
}

// `each` runs while the non-recursive mutex is held, so it must not call back into this Admission.
void Admission::forEach(const std::function<void(Slot&)>& each) {
    std::lock_guard lock(mutex_);
    for (const auto& slot : open_) each(*slot);
}

std::size_t Admission::open() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}
