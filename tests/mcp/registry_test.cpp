// Which open connection goes when room is needed: the order by kind and
// state, and the connections that never go.
#include "mcp/connection_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane::mcp::server {
namespace {

// What a connection has done, in the order the steps came.
enum class Step {
    // Taken in; never passed the bearer check.
    Admit,
    // Passed the bearer check and is reading or answering its request.
    Trust,
    // Waits for its next request.
    Idle,
    // Reads or answers a request again.
    Busy,
    // Wrote its last reply and drains what its client sends.
    Drain,
    // Ended by itself.
    Leave,
};

struct Named : Registry::Member {
    explicit Named(std::string name) : name(std::move(name)) {}
    std::string name;
};

TEST(McpRegistry, ChoosesWhoGoesByKindThenByHowLongItWaited) {
    const struct {
        const char* what;
        // Steps in the order they come: which connection, what it does.
        std::vector<std::pair<std::string, Step>> steps;
        // Who goes, each time room is made, until none may.
        std::vector<std::vector<std::string>> rounds;
    } cases[] = {
        {"a client without the token goes before a waiting token holder",
         {{"holder", Step::Admit},
          {"holder", Step::Trust},
          {"holder", Step::Idle},
          {"stranger", Step::Admit}},
         {{"stranger"}, {"holder"}}},
        {"a draining connection goes before a client without the token",
         {{"stranger", Step::Admit},
          {"closing", Step::Admit},
          {"closing", Step::Trust},
          {"closing", Step::Drain}},
         {{"closing"}, {"stranger"}}},
        {"a refused client that drains goes before one that was not refused",
         {{"older", Step::Admit}, {"refused", Step::Admit}, {"refused", Step::Drain}},
         {{"refused"}, {"older"}}},
        {"clients without the token go longest open first, whatever they sent",
         {{"first", Step::Admit}, {"second", Step::Admit}, {"third", Step::Admit}},
         {{"first"}, {"second"}, {"third"}}},
        {"token holders go longest waiting for their next request first",
         {{"a", Step::Admit},
          {"a", Step::Trust},
          {"a", Step::Idle},
          {"b", Step::Admit},
          {"b", Step::Trust},
          {"b", Step::Idle},
          {"a", Step::Busy},
          {"a", Step::Idle}},
         {{"b"}, {"a"}}},
        {"a token holder being read, answered or written never goes",
         {{"busy", Step::Admit},
          {"busy", Step::Trust},
          {"again", Step::Admit},
          {"again", Step::Trust},
          {"again", Step::Idle},
          {"again", Step::Busy}},
         {}},
        {"draining connections go all at once, in the order they began to",
         {{"a", Step::Admit},
          {"b", Step::Admit},
          {"b", Step::Trust},
          {"b", Step::Idle},
          {"b", Step::Drain},
          {"c", Step::Admit},
          {"a", Step::Drain}},
         {{"b", "a"}, {"c"}}},
        {"one that has left is not chosen",
         {{"gone", Step::Admit}, {"stays", Step::Admit}, {"gone", Step::Leave}},
         {{"stays"}}},
    };
    for (const auto& c : cases) {
        Registry registry;
        std::map<std::string, std::shared_ptr<Named>> members;
        for (const auto& [name, step] : c.steps) {
            auto& member = members[name];
            if (!member) member = std::make_shared<Named>(name);
            switch (step) {
                case Step::Admit:
                    registry.admit(member);
                    break;
                case Step::Trust:
                    ASSERT_TRUE(registry.trust(*member)) << c.what;
                    break;
                case Step::Idle:
                    registry.idle(*member);
                    break;
                case Step::Busy:
                    ASSERT_TRUE(registry.busy(*member)) << c.what;
                    break;
                case Step::Drain:
                    ASSERT_TRUE(registry.drain(*member)) << c.what;
                    break;
                case Step::Leave:
                    (void)registry.leave(*member);
                    break;
            }
        }
        std::vector<std::vector<std::string>> rounds;
        // A chosen one is no longer counted, but still open until it leaves;
        // it is never chosen twice.
        for (auto chosen = registry.make_room(); !chosen.empty() && rounds.size() <= members.size();
             chosen = registry.make_room()) {
            auto& round = rounds.emplace_back();
            for (const auto& member : chosen)
                round.push_back(static_cast<Named&>(*member).name);
        }
        EXPECT_EQ(rounds, c.rounds) << c.what;
    }
}

TEST(McpRegistry, AChosenConnectionTakesUpNothingMoreAndCountsUntilItLeaves) {
    Registry registry;
    auto holder = std::make_shared<Named>("holder");
    auto closing = std::make_shared<Named>("closing");
    registry.admit(holder);
    registry.admit(closing);
    ASSERT_TRUE(registry.trust(*holder));
    ASSERT_TRUE(registry.drain(*closing));
    // Draining, it still holds its descriptor.
    EXPECT_FALSE(registry.has_room(2));
    EXPECT_TRUE(registry.has_room(3));

    // Room for one more: the draining one is chosen; until it has gone no
    // other is, and its leave says that there is room.
    using Chosen = Registry::Chosen;
    EXPECT_EQ(registry.make_room_for_one(), Chosen{closing});
    registry.idle(*holder);
    EXPECT_EQ(registry.make_room_for_one(), Chosen{});
    EXPECT_FALSE(registry.drain(*closing));
    EXPECT_FALSE(registry.has_room(2));
    const auto left = registry.leave(*closing);
    EXPECT_TRUE(left.room);
    EXPECT_FALSE(left.last);
    EXPECT_TRUE(registry.has_room(2));

    // The idle token holder goes next, and may then not take up another
    // request.
    EXPECT_EQ(registry.make_room_for_one(), Chosen{holder});
    EXPECT_FALSE(registry.busy(*holder));
    EXPECT_FALSE(registry.trust(*holder));
    const auto last = registry.leave(*holder);
    EXPECT_TRUE(last.last);
    EXPECT_TRUE(registry.empty());
}

}  // namespace
}  // namespace korvane::mcp::server
