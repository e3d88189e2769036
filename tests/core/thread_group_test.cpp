/*
 * Tests for ThreadGroup, whose spawned threads each get a stop token that request_stop signals,
 * that join and join_until wait for, and that running counts while they have not ended. The tests
 * cover stopping a long sleep early, a join deadline that lapses while one thread ignores the
 * stop, and a thread that throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

#include "support/test_support.h"
#include "thread_group.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThreadGroupTest, AStopEndsASleepAtOnceAndTheGroupJoins) {
    ThreadGroup group;
    std::atomic<bool> slept_through{true};
    ASSERT_TRUE(group.spawn("sleeper", [&](std::stop_token stop) {
        slept_through = sleep_unless_stopped(stop, 10min);
    }));
    // The stop is sent only after the group counts the sleeper as running, so the long sleep is
    // what the stop must cut short.
    ASSERT_TRUE(testing::wait_until([&] { return group.running() == 1; }));
    const auto asked = Clock::now();
    group.request_stop();
    group.join();
    EXPECT_LT(Clock::now() - asked, 5s);
    // False means the stop ended the sleep early. A default-constructed stop_token can never be
    // stopped, so that sleep runs its full 1 ms and returns true.
    EXPECT_FALSE(slept_through);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(sleep_unless_stopped(std::stop_token(), 1ms)) << "a sleep nobody stops ends true";
}

TEST(ThreadGroupTest, JoinUntilGivesUpAtItsDeadlineAndKeepsTheThread) {
    ThreadGroup group;
    std::latch release(1);
    ASSERT_TRUE(group.spawn("deaf", [&](std::stop_token) { release.wait(); }));
    ASSERT_TRUE(group.spawn("quick", [](std::stop_token) {}));
    group.request_stop();
    const auto start = Clock::now();
    EXPECT_FALSE(group.join_until(start + 200ms))
        << "a thread that ignores the stop is still running";
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 5s);
    // The thread blocked on the latch is still counted after the deadline. Counting the latch down
    // lets the next join_until finish well before its 10 s.
    EXPECT_EQ(group.running(), 1u);
    release.count_down();
    EXPECT_TRUE(group.join_until(Clock::now() + 10s));
    EXPECT_EQ(group.running(), 0u);
}

TEST(ThreadGroupTest, EndedThreadsAreJoinedAsNewOnesStartAndFailuresAreContained) {
    ThreadGroup group;
    testing::StderrCapture err;
    ASSERT_TRUE(group.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }));
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(group.spawn("short", [&](std::stop_token) { ++ran; }));
    }
    group.join();
    EXPECT_EQ(ran.load(), 50);
    // The exception ends only its own thread and is reported on stderr as the thread's name,
    // "stopped: " and the message, while all 50 short threads still run.
    EXPECT_NE(err.text().find("thrower stopped: boom\n"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace korvane
