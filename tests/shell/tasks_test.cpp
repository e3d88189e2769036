#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "shell/tasks.h"
#include "support/test_support.h"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;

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
    release.count_down();
}

TEST(TaskPoolTest, IdleWorkersAreReusedAndEnd) {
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
    EXPECT_TRUE(testing::wait_until([&] { return err.text().find("command task failed: boom") != std::string::npos; }, 5s));
}

}  // namespace
}  // namespace korvane::shell
