/*
 * Exercises exit_cleanup, which at shutdown works on the shared app and MCP state. It kills and
 * reaps the engine child, deletes the engine's config file, requests the MCP server to stop and
 * removes its discovery file. If a command is mid-restart, it waits a bounded time for that
 * command to acknowledge. It then removes the session directory and leaves the run's log folder in
 * place. Each ExitTest first creates a session with paths::init under a test home and uses a 300
 * ms hand-over, so cases that hit the wait limit end quickly. Two further tests check that the MCP
 * state's lock recovers after a thread throws while holding it, and that a server handle requests
 * its stop when it is replaced or dropped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "mcp/endpoint.h"
#include "mcp/state.h"
#include "paths.h"
#include "shell/exit.h"
#include "support/test_support.h"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExitTest : public ::testing::Test {
  protected:
    testing::TestHome home;
    fs::path session;
    // The config is built here so that single tests can change it before they construct AppState.
    AppConfig config = [] {
        AppConfig c;
        c.exit_handover = 300ms;
        c.restart_wait_poll = 5ms;
        return c;
    }();

    void SetUp() override {
        auto made = paths::init(home.app_data());
        ASSERT_TRUE(made) << made.error();
        session = *made;
    }
};

TEST_F(ExitTest, KillsEngineDeletesItsConfigAndRemovesTheSession) {
    AppState app(config);
    mcp::McpState mcp;
    // A child that sleeps for 30 s is handed over as the engine, so the exit must kill it; waiting
    // for it would break the 2 s bound.
    auto engine = proc::Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(engine) << engine.error();
    const auto pid = engine->id();
    const fs::path conf = session / "config" / "daemon.conf";
    testing::write_file(conf, "[folder.raw]\n");
    {
        auto st = app.lock();
        st->engine_child = std::move(*engine);
        st->engine_config_file = conf;
    }
    std::stop_source stop;
    // The server handle is tied to this stop source, so stop_requested shows whether the clean-up
    // stopped it.
    mcp.lock()->server.emplace("127.0.0.1:5555", stop);
    const fs::path discovery = mcp::endpoint::path_in(home.app_data());
    fs::create_directories(discovery.parent_path());
    testing::write_file(discovery, "{}");

    const auto started = std::chrono::steady_clock::now();
    exit_cleanup(app, mcp);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no grace period at exit";

    EXPECT_FALSE(proc::is_alive(pid)) << "killed and reaped";
    EXPECT_FALSE(fs::exists(conf));
    EXPECT_EQ(app.lock()->restart_phase, RestartPhase::Closed);
    EXPECT_FALSE(app.lock()->engine_child);
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_FALSE(mcp.lock()->server);
    EXPECT_FALSE(fs::exists(discovery));
    EXPECT_FALSE(fs::exists(session));
    EXPECT_TRUE(fs::is_directory(home.quarn() / "logs" / session.filename())) << "logs stay";
}

// The 60 s hand-over means only the acknowledgement can end the wait. The thread waits for
// exit_cleanup to move the phase from Restarting to ExitPending, waits 50 ms, then sets Closed. So
// the measured wait is at least 50 ms and well under 60 s.
TEST_F(ExitTest, WaitsForARestartingCommandToAcknowledge) {
    // Long enough that only the acknowledgement, however late a busy machine
    // lets the command run, can end the wait.
    config.exit_handover = 60s;
    AppState app(config);
    mcp::McpState mcp;
    app.lock()->restart_phase = RestartPhase::Restarting;
    // The replacing command takes the lock again after stopping the engine,
    // which takes it a while, and acknowledges the exit.
    std::jthread command([app] {
        ASSERT_TRUE(testing::wait_until(
            [&] { return app.lock()->restart_phase == RestartPhase::ExitPending; }, 60s));
        std::this_thread::sleep_for(50ms);
        app.lock()->restart_phase = RestartPhase::Closed;
    });
    const auto started = std::chrono::steady_clock::now();
    exit_cleanup(app, mcp);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(app.lock()->restart_phase, RestartPhase::Closed)
        << "returned before the acknowledgement";
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, config.exit_handover);
    EXPECT_FALSE(fs::exists(session));
}

// With ExitPending set and no command to acknowledge, the clean-up waits the whole 300 ms
// hand-over, returns within one second after it, leaves the phase as it was, and still removes the
// session.
TEST_F(ExitTest, GivesUpWaitingAfterTheLimit) {
    AppState app(config);
    mcp::McpState mcp;
    app.lock()->restart_phase = RestartPhase::ExitPending;
    const auto started = std::chrono::steady_clock::now();
    exit_cleanup(app, mcp);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, config.exit_handover);
    EXPECT_LT(waited, config.exit_handover + 1s);
    EXPECT_EQ(app.lock()->restart_phase, RestartPhase::ExitPending);
    EXPECT_FALSE(fs::exists(session));
}

// A drop of any depth leaves a session as deep; at exit it goes whole,
// within the open-file limit the run started with.
TEST_F(ExitTest, DeepSessionIsRemovedWithinAFewDescriptors) {
    AppState app(config);
    mcp::McpState mcp;
    const fs::path user = home.root() / "user";
    fs::create_directories(user / "folder");
    testing::write_file(user / "folder" / "kept", "x");
    testing::write_file(user / "file", "the user's");
    // Builds two trees, 1,900 and 20,000 levels deep, that link to a user file and a user folder
    // outside the session.
    for (const auto& [name, levels] : {std::pair{"a", 1'900}, std::pair{"b", 20'000}}) {
        fs::create_directories(session / "staging" / name);
        ASSERT_TRUE(testing::make_deep_tree(session / "staging" / name, levels, user / "file",
                                            user / "folder"));
    }

    testing::StderrCapture err;
    {
        // The 256-descriptor limit means the removal cannot hold one descriptor per level. The
        // scope puts the old limit back before the checks run.
        const testing::ScopedFileLimit limit(256);
        exit_cleanup(app, mcp);
    }
    EXPECT_FALSE(fs::exists(session));
    // A link count of 1 means no hard link into the tree is left; the unchanged "kept" file means
    // the folder link was removed, not followed.
    EXPECT_EQ(fs::hard_link_count(user / "file"), 1u) << "no link to the user's file is left";
    EXPECT_EQ(testing::read_file(user / "folder" / "kept"), "x") << "no link was followed";
    EXPECT_EQ(err.text(), "");
}

// The heartbeat thread runs on while the exit removes the session; a beat
// that falls due then makes nothing in what is being removed.
TEST_F(ExitTest, AHeartbeatDueWhileTheSessionIsRemovedLeavesNoFolder) {
    bool beat = false;
    // The probe runs while the session is being removed and touches the heartbeat at that moment.
    // The session must still end up gone, with nothing printed.
    config.session_removal_probe = [&] {
        paths::touch_heartbeat();
        beat = true;
    };
    AppState app(config);
    mcp::McpState mcp;
    testing::write_file(session / "staging" / "data.bin", "x");

    testing::StderrCapture err;
    exit_cleanup(app, mcp);
    EXPECT_TRUE(beat);
    EXPECT_FALSE(fs::exists(session));
    EXPECT_EQ(err.text(), "");
}

// A session that stays is said so, on standard error and in the run's log,
// which outlives it.
TEST_F(ExitTest, ASessionThatCannotBeRemovedIsReported) {
    // Root can remove the read-only folder, so as root the test runs itself again as an
    // unprivileged user, and skips when that is not possible.
    if (::geteuid() == 0) {
        // Root removes anything.
        auto ran = testing::rerun_test_unprivileged(60s);
        if (!ran) GTEST_SKIP() << "cannot run as another user here: " << ran.error();
        EXPECT_EQ(*ran, 0) << "the case failed as an unprivileged user (see its output above)";
        return;
    }
    AppState app(config);
    mcp::McpState mcp;
    const fs::path locked = session / "staging" / "read-only";
    fs::create_directories(locked);
    testing::write_file(locked / "staged", "x");
    // With mode 0500 the folder can be read and entered, but its entries cannot be deleted, so the
    // removal fails with Permission denied.
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);

    testing::StderrCapture err;
    exit_cleanup(app, mcp);
    EXPECT_TRUE(fs::exists(locked / "staged"));
    const std::string line =
        "could not remove session directory " + session.string() + ": Permission denied";
    // The failure is reported once on standard error, and the same line, after a "] " prefix,
    // appears in the log that outlives the session.
    EXPECT_EQ(err.text(), line + "\n");
    EXPECT_THAT(testing::read_file(home.quarn() / "logs" / session.filename() / "uploader.log"),
                ::testing::HasSubstr("] " + line + "\n"));
}

// No paths::init runs here, so there is no session. The clean-up still closes the restart phase
// and prints nothing.
TEST(ExitWithoutSession, CompletesQuietly) {
    testing::TestHome home;
    AppState app;
    mcp::McpState mcp;
    testing::StderrCapture err;
    exit_cleanup(app, mcp);
    EXPECT_EQ(app.lock()->restart_phase, RestartPhase::Closed);
    EXPECT_EQ(err.text(), "");
}

TEST(McpStateTest, PoisonedLockIsTakenOverWithOneLine) {
    mcp::McpState mcp;
    testing::StderrCapture err;
    // The thread takes the lock and throws while holding it. The lock is released during
    // unwinding, which leaves the state marked as poisoned.
    std::thread([mcp] {
        try {
            auto agent = mcp.lock();
            throw std::runtime_error("failed while holding the agent lock");
        } catch (const std::runtime_error&) {
        }
    }).join();
    { auto agent = mcp.lock(); }
    { auto agent = mcp.lock(); }
    // Two later locks produce exactly one warning line, so recovery is reported only once.
    EXPECT_EQ(err.text(), "agent state mutex was poisoned; recovering\n");
}

TEST(McpStateTest, DroppingOrReplacingTheServerHandleStopsIt) {
    std::stop_source first, second;
    {
        std::optional<mcp::RunningServer> slot(std::in_place, "127.0.0.1:1", first);
        // Assigning a new handle replaces the old one, and that alone requests a stop on the first
        // source.
        slot = mcp::RunningServer("127.0.0.1:2", second);
        EXPECT_TRUE(first.stop_requested()) << "a handle put in its place stops the old server";
        EXPECT_FALSE(second.stop_requested());
        EXPECT_EQ(slot->address(), "127.0.0.1:2");
    }
    // Leaving the scope destroys the optional, which requests a stop on the second source.
    EXPECT_TRUE(second.stop_requested()) << "a dropped handle stops its server";
}

}  // namespace
}  // namespace korvane::shell
