// The worker pool: every task runs at once, threads are kept and reused
// between batches, idle threads end, and the pool's end waits for its tasks.
#include "monitor/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return condition();
}

// Holds every task until `count` of them run at the same time.
struct AllAtOnce {
    explicit AllAtOnce(int count) : count(count) {}
    void arrive() {
        std::unique_lock lock(mutex);
        ++arrived;
        all.notify_all();
        all.wait_for(lock, 10s, [&] { return arrived >= count; });
    }
    std::mutex mutex;
    std::condition_variable all;
    int count, arrived = 0;
};

TEST(WorkerPool, TasksNeverWaitAndThreadsAreReused) {
    WorkerPool pool;
    for (int batch = 0; batch < 3; ++batch) {
        AllAtOnce together(40);
        std::atomic<int> done{0};
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(pool.run([&] {
                together.arrive();
                ++done;
            }));
        ASSERT_TRUE(eventually([&] { return done == 40 && pool.idleThreads() == 40; })) << "batch " << batch;
        EXPECT_EQ(together.arrived, 40);
        EXPECT_EQ(pool.threads(), 40u) << "batch " << batch;  // the first batch's threads, nothing more
    }
}

TEST(WorkerPool, IdleThreadsEnd) {
    WorkerPool pool(20ms);
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.run([&] { ++done; }));
    EXPECT_TRUE(eventually([&] { return done == 8 && pool.threads() == 0; }));
    ASSERT_TRUE(pool.run([&] { ++done; }));  // and a new one comes when needed
    EXPECT_TRUE(eventually([&] { return done == 9; }));
}

TEST(WorkerPool, EndWaitsForRunningTasks) {
    std::atomic<bool> finished{false};
    {
        WorkerPool pool;
        std::atomic<bool> started{false};
        ASSERT_TRUE(pool.run([&] {
            started = true;
            std::this_thread::sleep_for(50ms);
            finished = true;
        }));
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished);
}

}  // namespace
