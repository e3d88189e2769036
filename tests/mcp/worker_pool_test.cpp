// The threads that answer the endpoint's requests which may wait: a stop
// drops what is queued and lets go of it, whatever a job throws the pool
// keeps its threads, and a thread that cannot start leaves no job waiting for
// nobody.
#include "mcp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "mcp/gate.h"
#include "support/test_support.h"

namespace korvane::mcp::server {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

// A job that holds `held` (as a queued request holds its connection and the
// server) and counts its runs.
WorkerPool::Job holding(std::shared_ptr<int> held, std::atomic<int>& runs) {
    return [held = std::move(held), &runs] { ++runs; };
}

// Starts threads on `owner`, counting the starts, until told to fail; the
// first start may be held until released.
struct Starter {
    ThreadGroup owner;
    std::atomic<bool> fail{false};
    Gate* hold_first = nullptr;
    std::atomic<int> calls{0};
    WorkerPool::Spawn spawn() {
        return [this](std::function<void(std::stop_token)> body) -> TextResult<void> {
            if (++calls == 1 && hold_first) hold_first->pass("first start");
            if (fail) return std::unexpected(std::string("no threads"));
            return owner.spawn("test worker", std::move(body));
        };
    }
};

TEST(McpWorkerPool, AStopDropsWhatIsQueuedAndLetsGoOfIt) {
    const struct {
        const char* what;
        // Stops the pool, or its threads' owner.
        void (*stop)(WorkerPool&, ThreadGroup&);
    } cases[] = {
        {"the pool stops", [](WorkerPool& pool, ThreadGroup&) { pool.stop(); }},
        {"the threads' owner stops", [](WorkerPool&, ThreadGroup& owner) { owner.request_stop(); }},
    };
    for (const auto& c : cases) {
        ThreadGroup owner;
        WorkerPool pool(owner, 1);
        Gate gate;
        gate.hold("busy");
        std::atomic<int> runs{0};
        ASSERT_TRUE(pool.post([&] { gate.pass("busy"); }));
        ASSERT_TRUE(gate.wait_for_waiting(1)) << c.what;
        auto held = std::make_shared<int>(0);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(pool.post(holding(held, runs))) << c.what;
        c.stop(pool, owner);
        gate.release("busy");
        // The busy thread finishes its job and ends; the queued ones are
        // dropped, not run, and hold nothing any more.
        EXPECT_TRUE(testing::wait_until([&] { return pool.threads() == 0; }, 30s)) << c.what;
        EXPECT_EQ(held.use_count(), 1) << c.what << ": a dropped job still holds what it held";
        EXPECT_EQ(runs.load(), 0) << c.what;
        owner.join();
    }
}

TEST(McpWorkerPool, WhateverAJobThrowsItsThreadGoesOn) {
    const struct {
        const char* what;
        void (*job)();
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("failed"); }},
        {"an int", [] { throw 42; }},
        {"a string", [] { throw std::string("failed"); }},
    };
    Starter starter;
    // One thread, started once: a job after the failed one runs on it only
    // if it lives on.
    WorkerPool pool(starter.spawn(), 1);
    for (const auto& c : cases) {
        ASSERT_TRUE(pool.post(c.job)) << c.what;
        std::atomic<bool> ran{false};
        ASSERT_TRUE(pool.post([&] { ran = true; })) << c.what;
        EXPECT_TRUE(testing::wait_until([&] { return ran.load(); }, 30s))
            << c.what << ": the job after it never ran";
        EXPECT_EQ(pool.threads(), 1u) << c.what;
        EXPECT_EQ(starter.calls.load(), 1) << c.what << ": its thread ended and was replaced";
    }
    pool.stop();
    EXPECT_TRUE(testing::wait_until([&] { return pool.threads() == 0; }, 30s));
}

TEST(McpWorkerPool, AThreadThatCannotStartLeavesNoJobWaitingForNobody) {
    {
        // A thread runs and is busy; the next one cannot start: the job
        // waits for the running one, and runs after it.
        Starter starter;
        WorkerPool pool(starter.spawn(), 2);
        Gate gate;
        gate.hold("busy");
        ASSERT_TRUE(pool.post([&] { gate.pass("busy"); }));
        ASSERT_TRUE(gate.wait_for_waiting(1));
        starter.fail = true;
        std::atomic<int> runs{0};
        auto held = std::make_shared<int>(0);
        EXPECT_TRUE(pool.post(holding(held, runs)));
        gate.release("busy");
        EXPECT_TRUE(testing::wait_until([&] { return runs.load() == 1; }, 30s))
            << "the job was left for a thread that never started";
        pool.stop();
    }
    {
        // No thread runs and none can start, while a second job comes in
        // while the first start is under way: neither job is left queued.
        Starter starter;
        Gate first_start;
        first_start.hold("first start");
        starter.hold_first = &first_start;
        starter.fail = true;
        WorkerPool pool(starter.spawn(), 2);
        std::atomic<int> runs{0};
        auto first = std::make_shared<int>(0);
        auto second = std::make_shared<int>(0);
        std::optional<bool> first_kept;
        std::optional<bool> second_kept;
        std::jthread poster([&] { first_kept = pool.post(holding(first, runs)); });
        ASSERT_TRUE(first_start.wait_for_waiting(1));
        // The second start fails at once while the first is still under
        // way: only the first can tell whether a thread will run the job.
        std::jthread second_poster([&] { second_kept = pool.post(holding(second, runs)); });
        ASSERT_TRUE(testing::wait_until([&] { return starter.calls.load() == 2; }, 30s));
        first_start.release("first start");
        poster.join();
        second_poster.join();
        EXPECT_EQ(pool.threads(), 0u);
        EXPECT_EQ(first.use_count(), 1) << "the first job is queued with no thread to run it";
        EXPECT_EQ(second.use_count(), 1) << "the second job is queued with no thread to run it";
        EXPECT_EQ(runs.load(), 0);
        // Each post says that its job was dropped.
        EXPECT_EQ(first_kept, false);
        EXPECT_EQ(second_kept, false);
    }
}

}  // namespace
}  // namespace korvane::mcp::server
