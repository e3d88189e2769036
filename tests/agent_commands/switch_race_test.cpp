// Switches of agent access that overlap a server start still under way: the
// start-up restore overtaken by a switch-off, and on/off/on in quick
// succession. A start is held at one of its steps until the other switches
// have landed, so each ordering is played out deterministically. Whatever the
// order, the end state is consistent: agent access on with exactly one
// server running, the one the discovery file names as enabled, or off with
// no server and no discovery file that says enabled.
#include <gmock/gmock.h>

#include "agent_fixture.h"
#include "mcp/server.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using mcp::server::StartStep;
using nlohmann::json;

std::string step_name(StartStep step) {
    return step == StartStep::Bound ? "held before publishing" : "held before storing";
}

class SwitchRace : public AgentCommands {
  protected:
    // The end state of every race, whatever came first.
    void expect_consistent(const std::string& label) {
        const bool enabled = context.mcp.lock()->snapshot.enabled;
        const auto stored = stored_address();
        const auto record = discovery();
        if (enabled) {
            ASSERT_TRUE(stored) << label << ": on, but no server is stored";
            ASSERT_TRUE(record) << label;
            EXPECT_TRUE(record->enabled) << label;
            EXPECT_EQ(record->url, "http://" + *stored + "/mcp") << label;
            EXPECT_EQ(context.mcp.lock()->snapshot.address, stored) << label;
            EXPECT_TRUE(endpoint_answers(*stored)) << label;
        } else {
            EXPECT_FALSE(stored) << label << ": off, but a server is stored";
            // No start may have written one at all.
            EXPECT_TRUE(!record || !record->enabled) << label;
            EXPECT_FALSE(context.mcp.lock()->snapshot.address) << label;
        }
        // Every other server that was started has stopped.
        for (const auto& address : hold.started()) {
            if (address == stored) continue;
            EXPECT_TRUE(stops_accepting(address))
                << label << ": the server at " << address << " still runs";
        }
    }
};

TEST_F(SwitchRace, OffOvertakingTheStartUpRestoreLeavesNoServerAndADisabledFile) {
    for (const StartStep step : {StartStep::Bound, StartStep::Published}) {
        const std::string label = step_name(step);
        SCOPED_TRACE(label);
        // A run that left agent access on, and a discovery file behind.
        mcp::settings::save(home.app_data(), {true, true, mcp::AccessMode::ReadWrite});
        ASSERT_TRUE(mcp::endpoint::write(home.app_data(), {1, true, "http://127.0.0.1:9/mcp",
                                                           std::string(64, 'a'), 1, "0.4.0"}));

        // The restore as the start-up makes it, its threads owned here so
        // that the test can wait for them.
        hold.reset(step);
        ThreadGroup restore_threads;
        mcp::restore_on_startup({.host = &host, .runtime = &restore_threads}, context.mcp,
                                context.app, context.server_options);
        const auto held = hold.wait_held();
        ASSERT_TRUE(held) << "the restore never started a server";
        if (step == StartStep::Published) {
            // Without the re-check this server would now be stored.
            ASSERT_TRUE(discovery());
            EXPECT_TRUE(discovery()->enabled);
            EXPECT_EQ(discovery()->url, "http://" + *held + "/mcp");
        }

        // The page switches agent access off meanwhile.
        EXPECT_EQ(snapshot("agent_set_enabled", {{"enabled", false}})["enabled"], false);
        hold.release();
        // The restore task and whatever it served end.
        EXPECT_TRUE(restore_threads.join_until(std::chrono::steady_clock::now() + 20s))
            << "a server of the restore still runs";

        EXPECT_FALSE(stored_address());
        EXPECT_FALSE(context.mcp.lock()->snapshot.enabled);
        EXPECT_FALSE(context.mcp.lock()->snapshot.address);
        const auto record = discovery();
        ASSERT_TRUE(record);
        EXPECT_FALSE(record->enabled);
        EXPECT_TRUE(stops_accepting(*held));
        EXPECT_EQ(saved(), (mcp::settings::Settings{false, true, mcp::AccessMode::ReadWrite}));
        expect_consistent(label);
    }
}

TEST_F(SwitchRace, OnOffOnEndsWithOneServerTheOneTheFileNames) {
    for (const StartStep step : {StartStep::Bound, StartStep::Published}) {
        const std::string label = step_name(step);
        SCOPED_TRACE(label);
        hold.reset(step);
        auto first = call_async("agent_set_enabled", {{"enabled", true}});
        const auto held = hold.wait_held();
        ASSERT_TRUE(held);
        EXPECT_EQ(snapshot("agent_set_enabled", {{"enabled", false}})["enabled"], false);
        const auto second = snapshot("agent_set_enabled", {{"enabled", true}});
        ASSERT_TRUE(second["address"].is_string());
        hold.release();
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(first.get().ok);

        EXPECT_EQ(stored_address(), second["address"].get<std::string>());
        EXPECT_NE(stored_address(), held);
        expect_consistent(label);
        EXPECT_TRUE(stops_accepting(*held)) << "the overtaken start serves nothing";

        // Ready for the next ordering.
        EXPECT_EQ(snapshot("agent_set_enabled", {{"enabled", false}})["enabled"], false);
    }
}

TEST_F(SwitchRace, ManySwitchesInAnyOrderEndConsistent) {
    // No hold: the switches run as overlapping tasks and finish in whatever
    // order the machine gives them.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::future<host::Answer>> answers;
        for (const bool enabled : {true, false, true, true, false, true})
            answers.push_back(call_async("agent_set_enabled", {{"enabled", enabled}}));
        for (auto& answer : answers) {
            ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
            EXPECT_TRUE(answer.get().ok);
        }
        expect_consistent("round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace korvane::testing
