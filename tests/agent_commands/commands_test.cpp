// The agent commands of the page through the real command table on the fake
// host: the composed and plain snapshots, switching on and off with the
// server, the discovery file and the settings, the mode, approvals, the agent
// window and the audit log, and the two agent items of the Help menu.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "agent_fixture.h"
#include "commands/agent.h"
#include "mcp/pending.h"
#include "shell/setup.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact text a command answers when neither XDG_DATA_HOME nor HOME is set. The switch, mode
// and log tests unset both variables and compare against this string, so any change to that
// error's wording only needs to be made here.
const std::string kNoDataDir =
    "could not resolve the application data directory: no home directory: neither "
    "XDG_DATA_HOME nor HOME is set";

// A stand-in for the desktop's opener, first on PATH, that writes each file
// it is given to a record.
class FakeOpener {
  public:
    // The constructor writes a shell script named xdg-open that appends its first argument and a
    // newline to the record file, so opened() holds one line per launch, in launch order.
    // owner_all makes the script executable; without it, launching would fail as in the "no
    // opener" case below.
    FakeOpener() {
        const fs::path program = dir_.path() / "xdg-open";
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record().string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);
    }
    fs::path record() const { return dir_.path() / "opened"; }
    // Answers an empty string until the script has run once, so a test can check that nothing was
    // opened yet.
    std::string opened() const { return fs::exists(record()) ? read_file(record()) : ""; }

  private:
    // dir_ is declared before path_, so it is built first and path_ can use its path. PATH lists
    // the script's directory first, with /usr/bin and /bin after it so that sh and printf still
    // resolve.
    TempDir dir_{"korvane-opener"};
    ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
};

using AgentState = AgentCommands;

// Checks the whole dump of the first snapshot, so both the field order and every default are
// pinned down. It then checks how the key hint is derived, and that the endpoint path turns null
// when there is no data directory.
TEST_F(AgentState, IsComposedWithTheDiscoveryPathTheBridgeAndTheKeyHint) {
    const std::string bridge = (bin_dir() / "korvane-mcp").string();
    const std::string endpoint = discovery_path().string();
    EXPECT_EQ(call("agent_state").value.dump(),
              R"({"enabled":false,"address":null,"endpoint_path":")" + endpoint +
                  R"(","shim_path":")" + bridge +
                  R"(","on_since_ms":null,"clients":[],"calls_today":0,"recent":[],)"
                  R"("call_in_flight":false,"needs_attention":false,"mode":"read_only",)"
                  R"("ever_enabled":false,"sign_in_expired":false,"identity":{"user_email":null,)"
                  R"("user_expires_ms":null,"lab_key_hint":null,"lab_code":null},)"
                  R"("preflight":null,"pending":null})");

    // Worked example: the key "qk_live_abcdef1234" gives eight bullets followed by "1234", its
    // last four characters. No other part of the key appears in the snapshot.
    context.app.lock()->api_key = "qk_live_abcdef1234";
    EXPECT_EQ(snapshot("agent_state")["identity"]["lab_key_hint"],
              "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" + std::string("1234"));
    // Once the key is reset, the next snapshot shows a null hint, so the hint follows the key's
    // current value.
    context.app.lock()->api_key.reset();
    EXPECT_TRUE(snapshot("agent_state")["identity"]["lab_key_hint"].is_null());

    // With both variables unset there is no data directory, so the discovery path cannot be
    // resolved. The snapshot shows null for it instead of failing.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    EXPECT_TRUE(snapshot("agent_state")["endpoint_path"].is_null());
}

TEST(ShimPath, PrefersThePlainNameBesideTheApplication) {
    struct Case {
        std::vector<std::string> present;
        std::optional<std::string> chosen;
    };
    // The cases run in this order. An empty directory gives nothing. The suffixed name alone is
    // chosen. When both names are present, the plain name wins. A name ending in .exe alone is not
    // chosen.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"korvane-mcp-x86_64-apple-darwin"}, "korvane-mcp-x86_64-apple-darwin"},
        {{"korvane-mcp", "korvane-mcp-x86_64-apple-darwin"}, "korvane-mcp"},
        {{"korvane-mcp"}, "korvane-mcp"},
        {{"korvane-mcp.exe"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh directory, so files from an earlier case cannot change the
        // choice.
        TempDir programs("korvane-programs");
        for (const auto& name : c.present)
            write_file(programs.path() / name, "#!/bin/sh\n");
        AppConfig config;
        config.program_dir = programs.path();
        const auto found = commands::agent::resolve_shim_path(config);
        const auto expected =
            c.chosen ? std::optional((programs.path() / *c.chosen).string()) : std::nullopt;
        EXPECT_EQ(found, expected) << ::testing::PrintToString(c.present);

        // The page sees the same path, or null.
        TestHome home;
        mcp::McpState mcp;
        // agent_state is built from a fresh McpState and an AppState made from the same config.
        // Its shim_path must therefore equal what the resolver found, including nullopt.
        const auto composed = commands::agent::agent_state(mcp, AppState(config));
        EXPECT_EQ(composed.shim_path, expected);
    }
}

using AgentSwitch = AgentCommands;

TEST_F(AgentSwitch, OnStartsTheServerTheDiscoveryFileNamesAndOffStopsIt) {
    const auto on = snapshot("agent_set_enabled", {{"enabled", true}});
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["ever_enabled"], true);
    ASSERT_TRUE(on["address"].is_string()) << on.dump();
    const std::string address = on["address"];
    EXPECT_THAT(address, StartsWith("127.0.0.1:"));
    EXPECT_EQ(on["shim_path"], (bin_dir() / "korvane-mcp").string());
    EXPECT_EQ(stored_address(), address);
    auto record = discovery();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->enabled);
    EXPECT_EQ(record->url, "http://" + address + "/mcp");
    EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));
    // The settings triple reads enabled, ever_enabled, mode. This follows from the cases in this
    // file: on gives true, true; off gives false, true; setting only the mode gives false, false.
    EXPECT_EQ(saved(), (mcp::settings::Settings{true, true, mcp::AccessMode::ReadOnly}));
    EXPECT_TRUE(endpoint_answers(address));

    const auto off = snapshot("agent_set_enabled", {{"enabled", false}});
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["ever_enabled"], true) << "switching off keeps the history";
    EXPECT_TRUE(off["address"].is_null());
    EXPECT_FALSE(stored_address());
    EXPECT_TRUE(stops_accepting(address)) << "the server stopped";
    const auto disabled = discovery();
    ASSERT_TRUE(disabled);
    // The discovery file is rewritten with enabled false, while the URL, token, pid and
    // app_version stay as they were when switched on.
    EXPECT_EQ(*disabled, (mcp::endpoint::Endpoint{1, false, record->url, record->token, record->pid,
                                                  record->app_version}));
    EXPECT_EQ(saved(), (mcp::settings::Settings{false, true, mcp::AccessMode::ReadOnly}));

    // Off again: the settings are saved anew and a file that says enabled
    // (written by hand here) is rewritten disabled.
    fs::remove(mcp::settings::settings_path(home.app_data()));
    // The settings file was deleted and an enabled record was written. Switching off while already
    // off must still rewrite both, so this is not a no-op.
    record->enabled = true;
    ASSERT_TRUE(mcp::endpoint::write(home.app_data(), *record));
    EXPECT_EQ(snapshot("agent_set_enabled", {{"enabled", false}})["enabled"], false);
    EXPECT_EQ(saved(), (mcp::settings::Settings{false, true, mcp::AccessMode::ReadOnly}));
    ASSERT_TRUE(discovery());
    EXPECT_FALSE(discovery()->enabled);
}

// A second switch-on while a server runs starts a new listener on a new address. The stored
// address and the discovery URL follow the second one, and the first stops accepting.
TEST_F(AgentSwitch, OnTwiceReplacesTheFirstServer) {
    const std::string first = snapshot("agent_set_enabled", {{"enabled", true}})["address"];
    const std::string second = snapshot("agent_set_enabled", {{"enabled", true}})["address"];
    EXPECT_NE(first, second);
    EXPECT_EQ(stored_address(), second);
    ASSERT_TRUE(discovery());
    EXPECT_EQ(discovery()->url, "http://" + second + "/mcp");
    EXPECT_TRUE(stops_accepting(first)) << "the replaced server stopped";
    EXPECT_TRUE(endpoint_answers(second));
}

TEST_F(AgentSwitch, AFailedStartStillLeavesAgentAccessOn) {
    // A discovery file that cannot be written fails the start.
    fs::create_directories(discovery_path());
    // The failure is reported only on stderr. The command still answers a snapshot with enabled
    // true and a null address.
    StderrCapture err;
    const auto on = snapshot("agent_set_enabled", {{"enabled", true}});
    EXPECT_EQ(on["enabled"], true);
    EXPECT_TRUE(on["address"].is_null());
    EXPECT_FALSE(stored_address());
    EXPECT_THAT(err.text(), HasSubstr("agent access could not start a listener: could not write "
                                      "the discovery file: Is a directory\n"));
    EXPECT_EQ(saved(), (mcp::settings::Settings{true, true, mcp::AccessMode::ReadOnly}))
        << "the next launch tries again";
    // hold.started() records each address a listener took. One entry shows the listener was
    // started before the discovery write failed, and stops_accepting shows it was not left
    // serving.
    EXPECT_EQ(hold.started().size(), 1u);
    EXPECT_TRUE(stops_accepting(hold.started()[0])) << "nothing is served";
}

TEST_F(AgentSwitch, OffWithdrawsACallWaitingForApproval) {
    ASSERT_TRUE(snapshot("agent_set_enabled", {{"enabled", true}})["address"].is_string());
    const std::string address = *stored_address();
    // AlwaysConfirm puts this call into the waiting slot. The returned reply future is how the
    // test sees whether the call was answered or withdrawn.
    auto asked = mcp::pending::ask(context.mcp, "quarn_request", mcp::ConsentClass::AlwaysConfirm,
                                   {{"path", "/v1/x"}, {"method", "DELETE"}}, "client",
                                   mcp::pending::now_ms());
    ASSERT_TRUE(asked);
    {
        // What only this version's later parts fill; switching off clears them.
        auto agent = context.mcp.lock();
        agent->snapshot.clients.push_back({"client", "s1", 1});
        agent->snapshot.call_in_flight = true;
        agent->snapshot.on_since_ms = 1;
    }
    const auto waiting = snapshot("agent_state");
    EXPECT_EQ(waiting["needs_attention"], true);
    EXPECT_EQ(waiting["pending"]["id"], asked->id);
    // Argument values are shown only by their length. "DELETE" has 6 characters, so it appears as
    // "<redacted: 6 chars>".
    EXPECT_EQ(waiting["pending"]["args"]["method"], "<redacted: 6 chars>");

    const auto off = snapshot("agent_set_enabled", {{"enabled", false}});
    // The wait is bounded, so a call that is never withdrawn fails the test instead of hanging it.
    ASSERT_EQ(asked->reply.wait_for(5s), std::future_status::ready);
    try {
        // Withdrawing drops the promise without setting a value, so get() must throw
        // broken_promise. Any returned outcome would mean the call was decided.
        asked->reply.get();
        ADD_FAILURE() << "the waiting call was answered instead of withdrawn";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    EXPECT_TRUE(off["pending"].is_null());
    EXPECT_EQ(off["needs_attention"], false);
    EXPECT_EQ(off["clients"], json::array());
    EXPECT_EQ(off["call_in_flight"], false);
    EXPECT_TRUE(off["address"].is_null());
    EXPECT_TRUE(off["on_since_ms"].is_null());
    EXPECT_EQ(off["ever_enabled"], true);
    EXPECT_TRUE(stops_accepting(address));
    // Besides the snapshot fields, the waiting slot itself is emptied.
    EXPECT_FALSE(context.mcp.lock()->waiting);
}

TEST_F(AgentSwitch, WithoutADataDirectoryNothingChanges) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    // Both directions fail before touching anything: the flags stay false, no server is kept and
    // no listener was ever started.
    for (const bool enabled : {true, false}) {
        const auto answer = call("agent_set_enabled", {{"enabled", enabled}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, kNoDataDir);
    }
    auto agent = context.mcp.lock();
    EXPECT_FALSE(agent->snapshot.enabled);
    EXPECT_FALSE(agent->snapshot.ever_enabled);
    EXPECT_FALSE(agent->server);
    EXPECT_TRUE(hold.started().empty());
}

TEST_F(AgentCommands, ModeIsSetAndSavedWhetherAgentAccessIsOnOrOff) {
    struct Case {
        bool read_write;
        const char* mode;
        mcp::AccessMode saved;
    };
    // The two cases run in order, so the mode goes to read_write and then back to read_only. Each
    // save keeps enabled and ever_enabled false, because agent access was never on.
    for (const Case c : {Case{true, "read_write", mcp::AccessMode::ReadWrite},
                         Case{false, "read_only", mcp::AccessMode::ReadOnly}}) {
        const auto answer = snapshot("agent_set_mode", {{"readWrite", c.read_write}});
        EXPECT_EQ(answer["mode"], c.mode);
        EXPECT_EQ(answer["enabled"], false);
        EXPECT_EQ(saved(), (mcp::settings::Settings{false, false, c.saved}));
    }
    ASSERT_TRUE(snapshot("agent_set_enabled", {{"enabled", true}})["address"].is_string());
    EXPECT_EQ(snapshot("agent_set_mode", {{"readWrite", true}})["mode"], "read_write");
    EXPECT_EQ(saved(), (mcp::settings::Settings{true, true, mcp::AccessMode::ReadWrite}));

    // Without a data directory the mode still changes; nothing is saved.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    EXPECT_EQ(snapshot("agent_set_mode", {{"readWrite", false}})["mode"], "read_only");
    // The triple saved by the earlier call is what remains on disk.
    EXPECT_EQ(saved(), (mcp::settings::Settings{true, true, mcp::AccessMode::ReadWrite}));
}

TEST_F(AgentCommands, DecideAnswersOnlyTheWaitingCallAndReturnsThePlainCopy) {
    context.app.lock()->api_key = "qk_live_abcdef1234";
    // Calls wait for a decision only while agent access is on.
    context.mcp.lock()->snapshot.enabled = true;
    for (const bool approved : {true, false}) {
        auto asked =
            mcp::pending::ask(context.mcp, "quarn_request", mcp::ConsentClass::WriteReversible,
                              {{"path", "/v1/x"}}, std::nullopt, mcp::pending::now_ms());
        ASSERT_TRUE(asked);
        // Before a decision, the composed snapshot fills the three display fields. The decided
        // answer below leaves them null.
        const auto composed = snapshot("agent_state");
        EXPECT_TRUE(composed["endpoint_path"].is_string());
        EXPECT_TRUE(composed["shim_path"].is_string());
        EXPECT_TRUE(composed["identity"]["lab_key_hint"].is_string());

        // A stale id (an earlier call's, or one never given) changes nothing.
        for (const std::uint64_t stale : {asked->id - 1, asked->id + 1}) {
            const auto ignored = snapshot("agent_decide", {{"id", stale}, {"approved", approved}});
            EXPECT_EQ(ignored["pending"]["id"], asked->id);
            EXPECT_EQ(ignored["needs_attention"], true);
            EXPECT_EQ(asked->reply.wait_for(0s), std::future_status::timeout);
        }

        // The matching id settles the future with Approved or Denied, following the approved flag.
        const auto decided = snapshot("agent_decide", {{"id", asked->id}, {"approved", approved}});
        ASSERT_EQ(asked->reply.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(asked->reply.get(), approved ? mcp::Outcome::Approved : mcp::Outcome::Denied);
        EXPECT_TRUE(decided["pending"].is_null());
        EXPECT_EQ(decided["needs_attention"], false);
        // The plain copy: the three display fields stay null.
        EXPECT_TRUE(decided["endpoint_path"].is_null());
        EXPECT_TRUE(decided["shim_path"].is_null());
        EXPECT_TRUE(decided["identity"]["lab_key_hint"].is_null());

        // Deciding the same id again is a stale decision.
        EXPECT_TRUE(
            snapshot("agent_decide", {{"id", asked->id}, {"approved", !approved}})["pending"]
                .is_null());
    }
}

TEST_F(AgentCommands, SignOutForgetsTheIdentityAndKeepsTheReportAndTheCalls) {
    mcp::SessionClaims claims;
    claims.sub = "ada.lovelace@lab.example";
    claims.exp_ms = 4'000'000'000'000;
    {
        auto agent = context.mcp.lock();
        agent->session_claims = claims;
        agent->snapshot.identity.user_email = claims.sub;
        agent->snapshot.identity.user_expires_ms = claims.exp_ms;
        agent->snapshot.sign_in_expired = true;
        agent->snapshot.preflight = mcp::Report{};
        agent->snapshot.calls_today = 3;
        agent->snapshot.recent.push_back(
            {"2026-12-13T10:00:00Z", "quarn_whoami", mcp::Decision::AutoApproved, 12});
    }
    // Signing out clears the claims and the two identity fields and resets sign_in_expired. The
    // preflight report, calls_today and the recent calls are kept, and the answer is a composed
    // snapshot.
    const auto out = snapshot("agent_sign_out");
    EXPECT_TRUE(out["identity"]["user_email"].is_null());
    EXPECT_TRUE(out["identity"]["user_expires_ms"].is_null());
    EXPECT_EQ(out["sign_in_expired"], false);
    EXPECT_TRUE(out["preflight"].is_object());
    EXPECT_EQ(out["calls_today"], 3);
    EXPECT_EQ(out["recent"].size(), 1u);
    EXPECT_EQ(out["endpoint_path"], discovery_path().string()) << "a composed snapshot";
    EXPECT_FALSE(context.mcp.lock()->session_claims);

    // Without a sign-in window there is no token to be had.
    const auto refreshed = call("agent_refresh_session");
    EXPECT_FALSE(refreshed.ok);
    EXPECT_EQ(refreshed.value, "The Quarn sign-in window is not open.");
}

using AgentWindow = AgentCommands;

TEST_F(AgentWindow, OpensBesideTheMainWindowOnceAndIsFocusedAfter) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        double scale;
        host::PhysicalPosition expected;
    };
    // The position is the main window's (200, 150) plus 32 times the scale, truncated. For
    // example, scale 1.5 gives 48, so (248, 198). Scale 1.99 gives 63.68, which truncates to 63,
    // so (263, 213). NaN adds nothing. 1e12 saturates both coordinates at the int32 maximum.
    const std::vector<Case> cases = {
        {1.0, {232, 182}},          {1.5, {248, 198}},
        {2.0, {264, 214}},          {1.99, {263, 213}},  // truncated, not rounded
        {std::nan(""), {200, 150}}, {1e12, {kMax, kMax}},
    };
    auto main = host.fake_window("main");
    main->set_position({200, 150});
    for (const auto& c : cases) {
        main->set_scale(c.scale);
        const auto opened = call("open_agent_window");
        ASSERT_TRUE(opened.ok) << opened.value.dump();
        EXPECT_TRUE(opened.value.is_null());
        auto agent = host.fake_window("agent");
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->url(), "korvane://localhost/index.html#agent");
        EXPECT_EQ(agent->options().title, "Agent access (BETA) \u2014 Korvane Quarn Uploader");
        EXPECT_EQ(agent->options().inner_size.width, 500);
        EXPECT_EQ(agent->options().inner_size.height, 600);
        EXPECT_EQ(agent->options().position, c.expected) << c.scale;

        // Again, from either window: the same window is raised and focused.
        for (const std::string from : {"main", "agent"})
            EXPECT_TRUE(call("open_agent_window", json::object(), from).ok);
        EXPECT_EQ(host.fake_window("agent"), agent);
        EXPECT_THAT(agent->requests(), ::testing::ElementsAre("focus", "focus"));
        // Closing at the end of each case makes the next case create a new window, whose position
        // reflects the new scale.
        ASSERT_TRUE(agent->close());
    }

    // Without a readable main window the system places it.
    main->fail_queries("no position");
    ASSERT_TRUE(call("open_agent_window").ok);
    EXPECT_EQ(host.fake_window("agent")->options().position, std::nullopt);
    ASSERT_TRUE(host.fake_window("agent")->close());

    // The menu item opens the same window; a host that is closing refuses,
    // and the command answers its text.
    host.choose_menu("open-agent-access");
    ASSERT_TRUE(host.fake_window("agent"));
    ASSERT_TRUE(host.fake_window("agent")->close());
    StderrCapture err;
    // After quit, the command answers the closing error's message. The menu path has no answer to
    // give, so it writes that text to stderr with its own prefix.
    host.quit();
    const auto refused = call("open_agent_window");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, host::closing_error().message);
    host.choose_menu("open-agent-access");
    EXPECT_EQ(err.text(),
              "could not open the agent window: " + host::closing_error().message + "\n");
}

using AgentLog = AgentCommands;

TEST_F(AgentLog, IsCreatedPrivateAndOpenedWithoutTouchingWhatIsThere) {
    FakeOpener opener;
    const fs::path log = home.app_data() / "mcp" / "audit.jsonl";
    // The first call creates mcp/audit.jsonl empty with mode 0600 and hands its path to the
    // opener.
    const auto opened = call("open_agent_log");
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_TRUE(opened.value.is_null());
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(file_mode(log), 0600u);
    // The record is polled, since the opener's line can appear after the command returns.
    EXPECT_TRUE(wait_until([&] { return opener.opened() == log.string() + "\n"; }))
        << opener.opened();

    // The existing content must survive a second open, and the opener is launched again, so the
    // record gains a second line.
    write_file(log, "{\"tool\":\"kept\"}\n");
    ASSERT_TRUE(call("open_agent_log").ok);
    EXPECT_EQ(read_file(log), "{\"tool\":\"kept\"}\n");
    EXPECT_TRUE(
        wait_until([&] { return opener.opened() == log.string() + "\n" + log.string() + "\n"; }));
}

TEST_F(AgentLog, FailuresAreReportedByTheCommandAndByTheMenu) {
    const fs::path dir = home.app_data() / "mcp";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string command_text;
        // The directory that holds the opener; none: no opener at all.
        std::string path;
    };
    // The "directory is a file" text ends in a system error string. Only the prefix is compared,
    // through StartsWith.
    std::vector<Case> cases = {
        {"no opener", [] {}, "could not run xdg-open: No such file or directory", {}},
        {"the directory is a file",
         [&] {
             fs::create_directories(home.app_data());
             write_file(dir, "");
         },
         "could not create " + dir.string() + ": ",
         {}},
        {"the log is a directory",
         [&] { fs::create_directories(dir / "audit.jsonl"); },
         "could not open " + (dir / "audit.jsonl").string() + ": Is a directory",
         {}},
    };
    // An opener that finds no application for the file, and one that dies.
    TempDir openers("korvane-openers");
    const fs::path failing = openers.path() / "failing";
    const fs::path killed = openers.path() / "killed";
    // One script exits with status 3. The other sends SIGKILL to its own shell, which the command
    // reports as "exited with a signal".
    const std::vector<std::pair<fs::path, std::string>> scripts = {{failing, "exit 3"},
                                                                   {killed, "kill -KILL $$"}};
    for (const auto& [place, body] : scripts) {
        fs::create_directories(place);
        write_file(place / "xdg-open", "#!/bin/sh\n" + body + "\n");
        fs::permissions(place / "xdg-open", fs::perms::owner_all);
    }
    const std::string log = (dir / "audit.jsonl").string();
    cases.push_back(
        {"the opener fails", [] {},
         "could not open " + log + " (xdg-open exited with 3). The file is there; open it by hand.",
         failing.string()});
    cases.push_back({"the opener is killed", [] {},
                     "could not open " + log +
                         " (xdg-open exited with a signal). The file is there; open it by hand.",
                     killed.string()});

    TempDir empty("korvane-no-opener");
    for (const auto& c : cases) {
        // An empty path entry means PATH holds only an empty directory, so xdg-open is not found.
        // Otherwise the opener's directory comes first, with /usr/bin:/bin after it so sh still
        // resolves.
        ScopedEnv path("PATH", c.path.empty() ? empty.path().string() : c.path + ":/usr/bin:/bin");
        // Each case starts without the data directory; arrange then builds that case's obstacle.
        fs::remove_all(home.app_data());
        c.arrange();
        const auto answer = call("open_agent_log");
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_THAT(answer.value.get<std::string>(), StartsWith(c.command_text)) << c.name;

        StderrCapture err;
        // Dialogs accumulate across cases, and the menu work runs off the main thread. The test
        // counts first and then waits for exactly one more.
        const std::size_t before = host.message_dialogs().size();
        host.choose_menu("open-agent-log");
        ASSERT_TRUE(wait_until([&] { return host.message_dialogs().size() == before + 1; }))
            << c.name;
        const auto dialog = host.message_dialogs().back();
        EXPECT_EQ(dialog.title, "Could not open the agent activity log");
        EXPECT_THAT(dialog.message, StartsWith(c.command_text)) << c.name;
        EXPECT_EQ(err.text(), "could not open the agent activity log: " + dialog.message + "\n");
    }

    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    const auto answer = call("open_agent_log");
    // The command and the menu word this failure differently. The command answers kNoDataDir,
    // while the dialog starts with "no application data directory".
    EXPECT_EQ(answer.value, kNoDataDir);
    host.choose_menu("open-agent-log");
    EXPECT_EQ(host.message_dialogs().back().message,
              "no application data directory: no home directory: neither XDG_DATA_HOME nor HOME "
              "is set");
}

TEST_F(AgentLog, TheMenuItemDoesNotHoldTheMainThread) {
    FakeOpener opener;
    const fs::path log = home.app_data() / "mcp" / "audit.jsonl";
    fs::create_directories(log.parent_path());
    // A log that cannot be opened for writing until someone reads it: the
    // work behind the menu item waits here, off the main thread.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const auto chosen = std::chrono::steady_clock::now();
    host.choose_menu("open-agent-log");
    EXPECT_LT(std::chrono::steady_clock::now() - chosen, 2s);
    EXPECT_EQ(opener.opened(), "");

    // O_NONBLOCK lets the test open the read end at once without waiting for a writer. Once this
    // reader exists, the stalled open completes, the opener runs, and no error dialog is shown.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(wait_until([&] { return opener.opened() == log.string() + "\n"; }));
    ::close(reader);
    EXPECT_TRUE(host.message_dialogs().empty());
}

}  // namespace
}  // namespace korvane::testing
