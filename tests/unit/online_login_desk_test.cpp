// The login desk's queue: its bounds for the site and per client, the
// crew's known addresses ahead of strangers (pushing the last stranger out
// when full), a check that waited too long dropped, and a close that drops
// what waits.
#include "online/login_desk.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A desk whose first check holds its thread until let go, so that what is
// submitted after it waits in the queue.
class HeldDesk {
public:
    explicit HeldDesk(LoginDeskLimits limits) : desk(limits) {
        desk.submit("holder", false, [this] { released.wait(); }, [] {});
        while (desk.waiting() != 0) std::this_thread::yield();  // the holder is running
    }
    ~HeldDesk() { letGo(); }
    void letGo() {
        std::call_once(once, [&] { release.set_value(); });
    }
    // Submits a check that records `name` when run, or "-name" when dropped.
    LoginDesk::Admit submit(const std::string& client, bool known, const std::string& name) {
        return desk.submit(
            client, known, [this, name] { record(name); }, [this, name] { record("-" + name); });
    }
    void record(const std::string& what) {
        std::lock_guard lock(mutex);
        seen.push_back(what);
    }
    std::vector<std::string> record() {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    LoginDesk desk;
    std::mutex mutex;
    std::vector<std::string> seen;
};

TEST(LoginDesk, QueueBoundsAndOrder) {
    using Admit = LoginDesk::Admit;
    struct Submission {
        const char* client;
        bool known;
        const char* name;
        Admit admit;
    };
    struct Case {
        const char* name;
        std::vector<Submission> submissions;
        std::vector<std::string> seen;  // once let go and closed
    };
    const std::vector<Case> cases = {
        {"strangers in turn",
         {{"10.0.0.1", false, "a", Admit::queued}, {"10.0.0.2", false, "b", Admit::queued}},
         {"a", "b"}},
        {"a stranger's share, the running holder's client counted",
         {{"10.0.0.1", false, "a", Admit::queued}, {"10.0.0.1", false, "b", Admit::queued},
          {"10.0.0.1", false, "c", Admit::clientBusy}, {"holder", false, "d", Admit::queued},
          {"holder", false, "e", Admit::clientBusy}},
         {"a", "b", "d"}},
        {"known addresses go first and have no share",
         {{"10.0.0.1", false, "a", Admit::queued}, {"10.0.0.9", true, "k1", Admit::queued},
          {"10.0.0.9", true, "k2", Admit::queued}, {"10.0.0.9", true, "k3", Admit::queued}},
         {"k1", "k2", "k3", "a"}},
        {"full: a stranger is turned away, a known address pushes the last stranger out",
         {{"10.0.0.1", false, "a", Admit::queued}, {"10.0.0.2", false, "b", Admit::queued},
          {"10.0.0.3", false, "c", Admit::queued}, {"10.0.0.4", false, "d", Admit::queued},
          {"10.0.0.5", false, "e", Admit::full}, {"10.0.0.9", true, "k", Admit::queued}},
         {"-d", "k", "a", "b", "c"}},
        {"full of known addresses: even a known one is turned away",
         {{"10.0.0.9", true, "k1", Admit::queued}, {"10.0.0.9", true, "k2", Admit::queued},
          {"10.0.0.9", true, "k3", Admit::queued}, {"10.0.0.9", true, "k4", Admit::queued},
          {"10.0.0.9", true, "k5", Admit::full}},
         {"k1", "k2", "k3", "k4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldDesk held({.queued = 4, .perClient = 2, .niceness = 0});
        for (const Submission& s : c.submissions)
            EXPECT_EQ(held.submit(s.client, s.known, s.name), s.admit) << s.name;
        held.letGo();
        while (held.desk.waiting() != 0) std::this_thread::yield();
        held.desk.close();  // waits for the check under way
        EXPECT_EQ(held.record(), c.seen);
    }
}

TEST(LoginDesk, CloseDropsWhatWaitsAndRefusesMore) {
    HeldDesk held({.queued = 4, .perClient = 2, .niceness = 0});
    EXPECT_EQ(held.submit("10.0.0.1", false, "a"), LoginDesk::Admit::queued);
    EXPECT_EQ(held.submit("10.0.0.9", true, "k"), LoginDesk::Admit::queued);
    std::thread closing([&] { held.desk.close(); });
    // The close drops the queued ones at once and then waits for the holder.
    for (int turn = 0; turn < 500 && held.record().size() < 2; ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held.record(), (std::vector<std::string>{"-k", "-a"}));
    held.letGo();
    closing.join();
    EXPECT_EQ(held.submit("10.0.0.2", false, "late"), LoginDesk::Admit::full);
    EXPECT_EQ(held.record().size(), 2u);
}

TEST(LoginDesk, ACheckThatWaitedTooLongIsDropped) {
    using namespace std::chrono_literals;
    HeldDesk held({.queued = 4, .perClient = 2, .niceness = 0, .longestWait = 1s});
    EXPECT_EQ(held.submit("10.0.0.1", false, "stale"), LoginDesk::Admit::queued);
    EXPECT_EQ(held.submit("10.0.0.9", true, "stale-known"), LoginDesk::Admit::queued);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(held.submit("10.0.0.2", false, "fresh"), LoginDesk::Admit::queued);
    held.letGo();
    for (int turn = 0; turn < 500 && held.record().size() < 3; ++turn) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(held.record(), (std::vector<std::string>{"-stale-known", "-stale", "fresh"}));
}

}  // namespace
