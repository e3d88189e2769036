// The command table through the host's channel: names, threads, argument
// rules and the form of answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host.h"
#include "paths.h"
#include "shell/command_table.h"
#include "support/fake_host.h"
#include "support/test_support.h"

namespace korvane::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Page URLs that the fake host reports as the caller's origin: one for the main window, and one
// for the agent window, which differs only by the #agent fragment.
const std::string kMain = host::own_page_url("index.html");
const std::string kAgent = host::own_page_url("index.html#agent");

// Every test gets a fresh home, a task pool and a command context built from default app and MCP
// state. The fake host sends every call through dispatch_command on that context.
class CommandTable : public ::testing::Test {
  protected:
    testing::TestHome home;
    TaskPool tasks;
    // The context holds the address of tasks, which is declared above it, so tasks is built before
    // the context and destroyed after it.
    CommandContext context{AppState(), mcp::McpState(), &tasks};
    testing::FakeHost host{testing::test_app_context()};

    void SetUp() override {
        host.set_command_handler(
            [this](host::CommandCall& call) { return dispatch_command(context, call); });
        // The host must start before any call is made; a failed ASSERT here stops the test before
        // its body runs.
        ASSERT_EQ(host.run({}, {}), 0);
    }

    // The window name picks the page URL: "main" uses the main page and any other name uses the
    // agent page. A call left unanswered for 20 s records a failure and returns a not-ok "no
    // answer" so the test can go on.
    host::Answer call(const std::string& command, json args = json::object(),
                      const std::string& window = "main") {
        auto answer = host.call_and_wait(window, window == "main" ? kMain : kAgent, command,
                                         std::move(args), 20s);
        EXPECT_TRUE(answer) << command << " was not answered";
        return answer.value_or(host::Answer{false, "no answer"});
    }
};

// The list is compared in order, not as a set. Seven commands run on the main thread and the other
// sixteen run as tasks.
TEST_F(CommandTable, HoldsTheTwentyThreeCommandsWithTheirThreads) {
    const std::vector<std::string_view> names = {
        "init_daemon",       "get_daemon_progress",   "copy_to_daemon",
        "start_sync",        "start_sync_with_seed",  "stop_sync",
        "get_sync_log",      "get_active_experiment", "get_experiment_details",
        "has_api_key",       "get_api_key_status",    "set_api_key",
        "clear_api_key",     "agent_state",           "agent_set_enabled",
        "agent_set_mode",    "agent_decide",          "agent_sign_in",
        "agent_sign_out",    "agent_refresh_session", "agent_run_preflight",
        "open_agent_window", "open_agent_log"};
    EXPECT_EQ(command_names(), names);
    const std::set<std::string_view> main_thread = {
        "agent_state",    "agent_set_mode",      "agent_decide",     "agent_sign_in",
        "agent_sign_out", "agent_run_preflight", "open_agent_window"};
    for (auto name : names) {
        EXPECT_EQ(command_runs(name), main_thread.contains(name) ? Runs::MainThread : Runs::Task)
            << name;
    }
    // Lookup is case-sensitive, and an unknown name gets no thread at all.
    EXPECT_FALSE(command_runs("Init_daemon"));
}

TEST_F(CommandTable, UnknownNamesAreNotFound) {
    // A changed case, a trailing space and an unknown word all miss the table; the answer repeats
    // the name exactly as it was sent.
    for (const std::string name : {"Init_daemon", "init_daemon ", "nope"}) {
        const auto answer = call(name);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Command " + name + " not found");
    }
}

// A rejection must match its text exactly. Every accepted case here is an agent command that
// answers the agent snapshot, which the loop recognises by its "enabled" key. The cases also show
// four rules. Extra keys are ignored. A payload that is an array or a bare string reports the key
// as missing. A wrong element inside a list is named by its own type with "expected a string".
// Null is reported as "invalid type: null".
TEST_F(CommandTable, ArgumentsAreCheckedBeforeTheHandler) {
    struct Case {
        std::string command;
        json args;
        // The rejection text; none when the handler runs and answers a snapshot.
        std::optional<std::string> rejection;
    };
    const std::vector<Case> cases = {
        {"agent_set_mode",
         {{"read_write", true}},
         "invalid args `readWrite` for command `agent_set_mode`: command agent_set_mode missing "
         "required key readWrite"},
        {"agent_set_mode", {{"readWrite", true}, {"extra", 1}}, std::nullopt},
        {"agent_decide",
         {{"id", "7"}, {"approved", true}},
         "invalid args `id` for command `agent_decide`: invalid type: string \"7\", expected u64"},
        {"agent_decide",
         {{"id", 7.5}, {"approved", true}},
         "invalid args `id` for command `agent_decide`: invalid type: floating point `7.5`, "
         "expected u64"},
        {"agent_decide",
         {{"id", -1}, {"approved", true}},
         "invalid args `id` for command `agent_decide`: invalid value: integer `-1`, expected u64"},
        {"agent_decide",
         {{"id", 7}, {"approved", 1}},
         "invalid args `approved` for command `agent_decide`: invalid type: integer `1`, expected "
         "a boolean"},
        {"agent_decide", {{"id", 7}, {"approved", true}}, std::nullopt},
        {"agent_set_enabled",
         {{"enabled", nullptr}},
         "invalid args `enabled` for command `agent_set_enabled`: invalid type: null, expected a "
         "boolean"},
        {"copy_to_daemon",
         {{"paths", "/one"}},
         "invalid args `paths` for command `copy_to_daemon`: invalid type: string \"/one\", "
         "expected a sequence of strings"},
        {"copy_to_daemon",
         {{"paths", json::array({"/a", 1})}},
         "invalid args `paths` for command `copy_to_daemon`: invalid type: integer `1`, expected "
         "a string"},
        {"start_sync", json::array({"/data"}),
         "invalid args `folder` for command `start_sync`: command start_sync missing required key "
         "folder"},
        {"set_api_key", "key",
         "invalid args `key` for command `set_api_key`: command set_api_key missing required key "
         "key"},
        {"agent_state", {{"anything", 1}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto answer = call(c.command, c.args);
        // Each answer's ok flag must be the reverse of whether a rejection is expected.
        EXPECT_EQ(answer.ok, !c.rejection) << c.command << " " << c.args.dump();
        if (c.rejection) {
            EXPECT_EQ(answer.value, *c.rejection) << c.command << " " << c.args.dump();
        } else {
            EXPECT_TRUE(answer.value.is_object() && answer.value.contains("enabled"))
                << c.command << " " << answer.value.dump();
        }
    }
}

// Tool errors come back as objects with kind, message, hint and retryable. The answers are
// compared as exact JSON text, so their key order is part of what is checked. The progress keys
// are not in alphabetical order, so the answer must keep the order the handler wrote them in.
TEST_F(CommandTable, ToolErrorsAreObjectsAndValuesKeepTheirKeyOrder) {
    // An empty list reaches the handler, which refuses: no engine is ready.
    const auto refused = call("copy_to_daemon", {{"paths", json::array()}});
    EXPECT_FALSE(refused.ok);
    ASSERT_TRUE(refused.value.is_object()) << refused.value.dump();
    EXPECT_EQ(refused.value["kind"], "BUSY");
    EXPECT_EQ(refused.value["retryable"], true);

    // A key of only spaces counts as empty.
    const auto empty_key = call("set_api_key", {{"key", "   "}});
    EXPECT_EQ(empty_key.value.dump(),
              R"({"hint":"Paste the key from the Korvane cockpit.","kind":"NO_API_KEY",)"
              R"("message":"API key is empty.","retryable":false})");

    // Clearing when no key is stored still succeeds and reports the resulting status.
    const auto status = call("clear_api_key");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value.dump(),
              R"({"has_key":false,"hint":null,"persisted":false,"warning":null})");

    const auto progress = call("get_daemon_progress");
    ASSERT_TRUE(progress.ok);
    // Walking the object with its iterator records the keys in the order the answer holds them.
    std::vector<std::string> keys;
    for (auto it = progress.value.begin(); it != progress.value.end(); ++it)
        keys.push_back(it.key());
    EXPECT_THAT(keys,
                ::testing::ElementsAre("queued", "ready", "ready_note", "auto_sync_running",
                                       "is_seeding", "seed_total", "seed_queued", "manual_pending",
                                       "staging_error", "engine_error", "current_file",
                                       "upload_rate_bps", "upload_rate_unavailable", "files_total",
                                       "files_done", "bytes_total", "bytes_done"));
}

TEST_F(CommandTable, BothOwnWindowsReachCommandsThePageNeverCalls) {
    // Opens a second window that shows the app's own page at the #agent fragment, so that calls
    // can come from both own windows.
    host::WindowOptions agent;
    agent.label = "agent";
    agent.page = host::OwnPage{"index.html#agent"};
    ASSERT_TRUE(host.create_window(agent));
    for (const std::string window : {"main", "agent"}) {
        const auto log = call("get_sync_log", json::object(), window);
        ASSERT_TRUE(log.ok) << window;
        EXPECT_THAT(log.value.get<std::string>(), ::testing::HasSubstr("=== Uploader Log"));
        const auto has = call("has_api_key", json::object(), window);
        ASSERT_TRUE(has.ok) << has.value.dump();
        // A fresh test home stores no key, so the answer is the JSON value false.
        EXPECT_EQ(has.value, false);
    }
}

TEST_F(CommandTable, OverlappingCallsAllReachTheirHandlers) {
    // All eight calls are sent before any is awaited, so they overlap: six progress reads and two
    // stop_sync calls. Each call must be answered within 30 s.
    std::vector<std::future<host::Answer>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(host.call("main", kMain, "get_daemon_progress"));
    answers.push_back(host.call("main", kMain, "stop_sync"));
    answers.push_back(host.call("main", kMain, "stop_sync"));
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        const auto a = answer.get();
        // stop_sync has no session here; it still answers, through its handler.
        EXPECT_TRUE(a.ok || a.value.is_object()) << a.value.dump();
    }
}

}  // namespace
}  // namespace korvane::shell
