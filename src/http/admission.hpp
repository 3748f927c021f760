// Which connections the server keeps: a cap on open connections overall and
// per client, and the choice of the one that makes room at a cap. A client
// is first its peer address; once a request's head is in, the program may
// name another (the address a proxy forwarded), and the connection then
// counts as that client's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Where a connection is, for the choice of which one makes room at a cap.
enum class Phase {
    reading,  // a request arriving: its headers or its body
    busy,     // being answered or written
    idle,     // kept alive, waiting for a next request
};

// One connection as admission sees it. `client`, `phase` and `since` change
// under the Admission's lock only.
struct Slot {
    Slot(std::string peer, bool capped, std::function<void(bool onlyIfWaiting)> close)
        : peer(std::move(peer)), client(capped ? this->peer : std::string()), close(std::move(close)) {}
    const std::string peer;
    // The client the slot counts against; empty: none (an uncapped peer, a
    // proxy say, until a request names its client).
    std::string client;
    Phase phase = Phase::reading;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Closes the connection on its own loop (when `onlyIfWaiting`, only if
    // it is waiting for a request there); called under the lock.
    const std::function<void(bool onlyIfWaiting)> close;
};

class Admission {
public:
    // `perClient` 0: no cap per client.
    Admission(std::size_t cap, std::size_t perClient) : cap_(cap), perClient_(perClient) {}

    enum class Verdict {
        admitted,
        full,     // every slot is being answered: try again shortly
        refused,  // the doors are closed, or the client's own slots are all busy
    };
    Verdict admit(const std::shared_ptr<Slot>& slot);

    // The request on `slot` comes from `client` (not empty): the slot counts
    // against it from now on. False when that client is at its cap and none
    // of its other slots can make room.
    bool claim(Slot& slot, const std::string& client);

    void setPhase(Slot& slot, Phase phase, std::chrono::steady_clock::time_point since);
    // Removes the slot; returns how many are left open.
    std::size_t leave(const Slot& slot);

    // Admits nothing more; returns the slots open now.
    std::vector<std::shared_ptr<Slot>> closeDoors();
    // Calls `each` for every open slot, under the lock.
    void forEach(const std::function<void(Slot&)>& each);

    std::size_t open() const;
    std::size_t cap() const { return cap_; }

private:
    // Closes one slot to make room, among all or among one client's (see
    // the .cpp). Called under the lock.
    bool evictOne(const std::string* client, const Slot* spare);

    const std::size_t cap_;
    const std::size_t perClient_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::list<std::shared_ptr<Slot>> open_;
};
