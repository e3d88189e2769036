/*
 * Exercises TaskPool, which runs spawned callables on worker threads. Tasks blocked on a latch
 * must not hold up a new task. An idle worker is reused and then retires after its idle timeout.
 * An exception thrown by a task is logged to stderr and does not stop later tasks. wind_down
 * refuses work spawned after it and returns false at its deadline instead of waiting for a hung
 * task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "shell/tasks.h"
#include "support/test_support.h"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;

// Eight tasks block on the latch; the ninth must still run, so the pool adds a worker rather than
// queueing behind busy ones.
TEST(TaskPoolTest, BlockedTasksNeverStarveNewOnes) {
    TaskPool pool;
    std::latch release(1);
    std::atomic<int> blocked{0};
    for (int i = 0; i < 8; ++i) {
        pool.spawn([&] {
            ++blocked;
            release.wait();
        });
    }
    std::atomic<bool> ran{false};
    pool.spawn([&] { ran = true; });
    EXPECT_TRUE(testing::wait_until([&] { return ran.load(); }, 5s));
    EXPECT_TRUE(testing::wait_until([&] { return blocked.load() == 8; }, 5s));
    // Lets the blocked tasks finish before the pool is destroyed at the end of scope.
    release.count_down();
}

TEST(TaskPoolTest, IdleWorkersAreReusedAndEnd) {
    // With a 100 ms idle timeout the one worker outlives the gap between the two tasks and then
    // retires, so workers() falls from 1 to 0.
    TaskPool pool(100ms);
    std::atomic<int> done{0};
    pool.spawn([&] { ++done; });
    ASSERT_TRUE(testing::wait_until([&] { return done.load() == 1; }, 5s));
    pool.spawn([&] { ++done; });
    ASSERT_TRUE(testing::wait_until([&] { return done.load() == 2; }, 5s));
    EXPECT_EQ(pool.workers(), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return pool.workers() == 0; }, 5s));
}

TEST(TaskPoolTest, ThrowingTaskIsContained) {
    TaskPool pool;
    testing::StderrCapture err;
    std::atomic<bool> after{false};
    pool.spawn([] { throw std::runtime_error("boom"); });
    pool.spawn([&] { after = true; });
    EXPECT_TRUE(testing::wait_until([&] { return after.load(); }, 5s));
    EXPECT_TRUE(testing::wait_until(
        [&] { return err.text().find("command task failed: boom") != std::string::npos; }, 5s));
}

TEST(TaskPoolTest, WindingDownDropsQueuedWorkAndDoesNotWaitForAHungTask) {
    std::latch release(1);
    std::atomic<bool> late_task_ran{false};
    {
        TaskPool pool(50ms);
        std::atomic<bool> hung{false};
        pool.spawn([&] {
            hung = true;
            release.wait();
        });
        ASSERT_TRUE(testing::wait_until([&] { return hung.load(); }, 5s));
        const auto start = std::chrono::steady_clock::now();
        // false because the hung task is still running at the 300 ms deadline.
        EXPECT_FALSE(pool.wind_down(start + 300ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        pool.spawn([&] { late_task_ran = true; });
        release.count_down();  // the test still joins what it started
    }
    EXPECT_FALSE(late_task_ran) << "nothing starts once the pool winds down";

    TaskPool idle(30s);
    std::atomic<bool> done{false};
    idle.spawn([&] { done = true; });
    ASSERT_TRUE(testing::wait_until([&] { return done.load(); }, 5s));
    EXPECT_TRUE(idle.wind_down(std::chrono::steady_clock::now() + 5s))
        << "an idle worker lets go at once, whatever its idle timeout";
}

}  // namespace
}  // namespace korvane::shell
