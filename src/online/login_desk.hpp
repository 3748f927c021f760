// The password checks of logins (Argon2id, tens of MiB and a good part of a
// second each), on a thread of their own at a lower scheduling priority
// than serving: a small queue bounded for the whole site and for each
// client, with the crew's known addresses ahead of strangers. A login past
// it is answered at once; no other request ever waits behind a check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct LoginDeskLimits {
    std::size_t queued = 16;    // checks waiting, the one running not counted
    std::size_t perClient = 2;  // a stranger client's checks, waiting or running
    // Added to the thread's nice value (Linux): serving goes first when the
    // processors are short.
    int niceness = 10;
    // A check that waited longer is dropped, not run: its client has been
    // kept long enough, and is told to come back.
    std::chrono::steady_clock::duration longestWait = std::chrono::seconds(10);
};

class LoginDesk {
public:
    explicit LoginDesk(LoginDeskLimits limits = {});
    ~LoginDesk();
    LoginDesk(const LoginDesk&) = delete;
    LoginDesk& operator=(const LoginDesk&) = delete;

    enum class Admit {
        queued,
        clientBusy,  // the client already has its share queued or running
        full,        // the queue is full (or the desk closed)
    };
    // Queues `check`, to run on the desk's thread, for `client` (a client
    // key). A known address is not held to the client share, goes ahead of
    // every stranger, and when the queue is full pushes out the stranger
    // queued last, whose `dropped` then runs on the calling thread. A check
    // still queued after `longestWait` is dropped (on the desk's thread).
    Admit submit(const std::string& client, bool known, std::function<void()> check, std::function<void()> dropped);

    // Drops what is queued (each `dropped` runs), waits for the check under
    // way and ends the thread; later submissions are refused as full.
    void close();

    // Checks waiting now, for tests and logs.
    std::size_t waiting() const;

private:
    struct Entry {
        std::string client;
        bool known;
        std::function<void()> check;
        std::function<void()> dropped;
        std::chrono::steady_clock::time_point queuedAt;
    };
    void run();
    void release(const std::string& client);  // under the lock

    const LoginDeskLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> known_;
    std::deque<Entry> strangers_;
    std::unordered_map<std::string, std::size_t> byClient_;  // waiting or running
    bool closed_ = false;
    std::thread thread_;
};
