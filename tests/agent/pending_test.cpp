/*
 * Tests the single-slot approval queue: ask puts a call up only while agent access is on and no
 * other call waits, and returns its id and a future for the answer. decide answers the waiting
 * call by id, withdraw and clear close its channel without an answer, and an id that is not
 * waiting changes nothing. The fixture turns access on and checks that the waiting slot, the
 * page's pending record and needs_attention always agree. Every ask takes a fresh id from NEXT_ID,
 * refused ones included.
 */
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mcp/pending.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The caller's clock in milliseconds; a call put up at this time expires 60,000 ms later.
constexpr std::uint64_t kNow = 1'714'557'600'000;

// Polls the future without blocking.
bool answered(const std::future<Outcome>& reply) {
    return reply.wait_for(0s) == std::future_status::ready;
}

// The answer a waiting side receives; none when the channel was closed.
std::optional<Outcome> answer_of(std::future<Outcome>& reply) {
    // get throws broken_promise when the promise is destroyed without a value, which is how a
    // withdrawn call reaches its waiting side; any other error fails the expectation.
    try {
        return reply.get();
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        return std::nullopt;
    }
}

class ApprovalQueueTest : public ::testing::Test {
  protected:
    // Calls are put up only while agent access is on.
    ApprovalQueueTest() { state_.lock()->snapshot.enabled = true; }

    // Asks as an AlwaysConfirm call at kNow, throwing if refused so a test never goes on without
    // its call.
    pending::Asked ask_ok(const char* tool = "quarn_get",
                          json args = json{{"query", "abc"}, {"path", "/x"}}) {
        auto asked = pending::ask(state_, tool, ConsentClass::AlwaysConfirm, args, "claude", kNow);
        if (!asked) throw std::logic_error("a call was refused while nothing should wait");
        return std::move(*asked);
    }

    // The slot, the page's record and the attention flag agree.
    void expect_idle() {
        auto inner = state_.lock();
        EXPECT_FALSE(inner->waiting);
        EXPECT_FALSE(inner->snapshot.pending);
        EXPECT_FALSE(inner->snapshot.needs_attention);
    }
    void expect_waiting(std::uint64_t id) {
        auto inner = state_.lock();
        ASSERT_TRUE(inner->waiting);
        ASSERT_TRUE(inner->snapshot.pending);
        EXPECT_EQ(inner->waiting->id, id);
        EXPECT_EQ(inner->snapshot.pending->id, id);
        EXPECT_TRUE(inner->snapshot.needs_attention);
    }

    McpState state_;
};

TEST_F(ApprovalQueueTest, AWaitingCallIsShownRedactedUntilAnswered) {
    for (const Outcome outcome : {Outcome::Approved, Outcome::Denied}) {
        auto asked = ask_ok();
        expect_waiting(asked.id);
        // The page sees the args redacted (query becomes a three-character placeholder, path
        // passes whole) and an expiry of kNow plus 60,000 ms.
        EXPECT_EQ(state_.lock()->snapshot.pending.value().to_json().dump(),
                  R"({"id":)" + std::to_string(asked.id) +
                      R"(,"tool":"quarn_get","class":"always_confirm",)"
                      R"("args":{"path":"/x","query":"<redacted: 3 chars>"},"client":"claude",)"
                      R"("expires_at_ms":)" +
                      std::to_string(kNow + 60'000) + "}");
        EXPECT_FALSE(answered(asked.reply));

        // Answering delivers the outcome to the future and frees the slot at once.
        pending::decide(state_, asked.id, outcome);
        expect_idle();
        EXPECT_EQ(answer_of(asked.reply), outcome);
    }
}

TEST_F(ApprovalQueueTest, WithdrawingClosesTheChannel) {
    // Both ways of withdrawing: by the call's id, and everything at once.
    const std::function<void(std::uint64_t)> ways[] = {
        [&](std::uint64_t id) { pending::withdraw(state_, id); },
        [&](std::uint64_t) { pending::clear(state_); }};
    for (const auto& withdraw : ways) {
        auto asked = ask_ok();
        withdraw(asked.id);
        expect_idle();
        EXPECT_EQ(answer_of(asked.reply), std::nullopt);

        // A late answer to the withdrawn call changes nothing.
        auto next = ask_ok();
        // The withdrawn call's id is stale, so this answer must not reach the newer call.
        pending::decide(state_, asked.id, Outcome::Approved);
        expect_waiting(next.id);
        EXPECT_FALSE(answered(next.reply));
        pending::clear(state_);
    }
    pending::clear(state_);
    expect_idle();
}

TEST_F(ApprovalQueueTest, ASecondCallIsRefusedAndUsesUpAnId) {
    auto first = ask_ok("quarn_first");
    const PendingCall shown = state_.lock()->snapshot.pending.value();

    const auto second = pending::ask(state_, "quarn_second", ConsentClass::WriteReversible,
                                     json{{"path", "/y"}}, std::nullopt, kNow + 5);
    ASSERT_FALSE(second);
    // A call is refused as Busy while another waits; the shown call stays exactly as it was.
    EXPECT_EQ(second.error(), pending::NotAsked::Busy);
    EXPECT_EQ(state_.lock()->snapshot.pending, shown);
    expect_waiting(first.id);
    EXPECT_FALSE(answered(first.reply));

    pending::decide(state_, first.id, Outcome::Approved);
    auto third = ask_ok("quarn_third");
    // The refused call took the id in between, so the third gets first + 2.
    EXPECT_EQ(third.id, first.id + 2);
}

TEST_F(ApprovalQueueTest, NothingIsPutUpOnceAgentAccessIsOff) {
    auto waiting = ask_ok();
    // Switching off: marked off, then the waiting call withdrawn.
    state_.lock()->snapshot.enabled = false;
    pending::clear(state_);
    EXPECT_EQ(answer_of(waiting.reply), std::nullopt);

    // A call that comes after that is refused as off, not put up: nothing
    // would ever answer it.
    const auto late = pending::ask(state_, "quarn_late", ConsentClass::AlwaysConfirm,
                                   json::object(), "claude", kNow);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), pending::NotAsked::Off);
    expect_idle();

    state_.lock()->snapshot.enabled = true;
    // The message explains the gap of two ids.
    EXPECT_EQ(ask_ok().id, waiting.id + 2) << "the refused call used up an id";
}

TEST_F(ApprovalQueueTest, StaleOrUnknownIdsChangeNothing) {
    auto answered_call = ask_ok();
    pending::decide(state_, answered_call.id, Outcome::Denied);
    auto withdrawn_call = ask_ok();
    pending::withdraw(state_, withdrawn_call.id);

    auto current = ask_ok("quarn_current");
    const PendingCall shown = state_.lock()->snapshot.pending.value();
    // An answered id, a withdrawn id, an id not yet given out, and 0: each is ignored by both
    // decide and withdraw.
    for (const std::uint64_t id :
         {answered_call.id, withdrawn_call.id, current.id + 1, std::uint64_t{0}}) {
        pending::decide(state_, id, Outcome::Approved);
        pending::withdraw(state_, id);
        expect_waiting(current.id);
        EXPECT_EQ(state_.lock()->snapshot.pending, shown);
    }
    EXPECT_FALSE(answered(current.reply));
    pending::decide(state_, current.id, Outcome::Approved);
    EXPECT_EQ(answer_of(current.reply), Outcome::Approved);

    // Nothing waiting: answers and withdrawals are dropped silently.
    pending::decide(state_, current.id, Outcome::Denied);
    pending::withdraw(state_, current.id);
    expect_idle();
}

TEST_F(ApprovalQueueTest, AWaitingSideThatHasGoneHoldsTheSlotUntilAnswered) {
    std::uint64_t id;
    {
        auto gone = ask_ok();
        id = gone.id;
    }  // the request was cancelled: its receiver is gone
    // Dropping the future does not free the slot; the call still waits and blocks new asks.
    expect_waiting(id);
    EXPECT_FALSE(pending::ask(state_, "quarn_other", ConsentClass::Read, json::object(),
                              std::nullopt, kNow));

    // decide frees the slot even though nobody can receive the answer.
    pending::decide(state_, id, Outcome::Approved);  // the answer is dropped
    expect_idle();
    auto next = ask_ok();
    EXPECT_EQ(next.id, id + 2);
}

// A call answered just as its wait runs out: its own withdrawal comes after a
// newer call has taken the slot, and must leave that newer call waiting.
TEST_F(ApprovalQueueTest, WithdrawingAnAnsweredCallLeavesTheNewerCallWaiting) {
    auto older = ask_ok("quarn_older");
    pending::decide(state_, older.id, Outcome::Approved);  // the user answers...
    auto newer = ask_ok("quarn_newer");                    // ...a newer call takes the slot...
    // Withdrawing by an id that no longer waits must not touch the slot.
    pending::withdraw(state_, older.id);                   // ...then the older wait runs out

    expect_waiting(newer.id);
    const auto shown = state_.lock()->snapshot.pending;
    EXPECT_EQ(shown ? shown->tool : "(nothing waits)", "quarn_newer");
    EXPECT_FALSE(answered(newer.reply));
    // The older call keeps the answer it was given before its own withdrawal.
    EXPECT_EQ(answer_of(older.reply), Outcome::Approved);

    pending::decide(state_, newer.id, Outcome::Denied);
    EXPECT_EQ(answer_of(newer.reply), Outcome::Denied);
    expect_idle();
}

TEST_F(ApprovalQueueTest, OneOfManySimultaneousCallsWaits) {
    constexpr int kCallers = 8;
    // Read before any caller starts, so the ids used below can be counted.
    const std::uint64_t first_id = pending::NEXT_ID.load();
    std::latch start(kCallers);
    // Each thread writes only its own element, so no lock is needed for the results.
    std::vector<std::optional<pending::Asked>> results(kCallers);
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                start.arrive_and_wait();
                auto asked = pending::ask(state_, "quarn_get", ConsentClass::Read, json::object(),
                                          std::nullopt, kNow);
                if (asked) results[i] = std::move(*asked);
            });
        }
    }
    std::vector<std::uint64_t> winners;
    for (const auto& result : results) {
        if (result) winners.push_back(result->id);
    }
    // Exactly one caller gets the slot; the rest are refused as Busy.
    ASSERT_EQ(winners.size(), 1u);
    expect_waiting(winners[0]);
    EXPECT_GE(winners[0], first_id);
    EXPECT_LT(winners[0], first_id + kCallers);
    // Every caller used up an id of its own, the refused ones included.
    EXPECT_EQ(pending::NEXT_ID.load(), first_id + kCallers);
}

TEST_F(ApprovalQueueTest, ExpiryFollowsTheCallersClock) {
    const std::uint64_t before_epoch =
        pending::now_ms(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
    // now_ms clamps a time before the epoch to 0.
    EXPECT_EQ(before_epoch, 0u);
    auto asked =
        pending::ask(state_, "t", ConsentClass::Read, json(nullptr), std::nullopt, before_epoch);
    ASSERT_TRUE(asked);
    const PendingCall shown = state_.lock()->snapshot.pending.value();
    // Expiry is 60,000 ms after the caller's given time, not after the system clock.
    EXPECT_EQ(shown.expires_at_ms, 60'000u);
    // Null args are not an object, so the page sees the single placeholder string.
    EXPECT_EQ(shown.args, "<redacted: arguments were not an object>");
    EXPECT_EQ(shown.client, std::nullopt);
    EXPECT_EQ(shown.class_, ConsentClass::Read);
}

}  // namespace
}  // namespace korvane::mcp
