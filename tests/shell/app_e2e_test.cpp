// The real application under Xvfb with the stand-in engine beside it: start-up
// brings up the session and the engine, SIGTERM cleans up, and a run killed
// outright is swept by the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "proc.h"
#include "quarn_fake.h"
#include "support/fake_engine.h"
#include "support/test_support.h"
#include "support/x11.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class AppRun : public ::testing::Test {
  protected:
    XvfbDisplay display;
    TestHome home;
    FakeEngine engine;
    TempDir logs{"korvane-app-stderr"};

    fs::path sessions() const { return home.app_data() / "sessions"; }

    // The application with its standard error kept in a file.
    std::unique_ptr<ReapedChild> start_app(const std::string& name) {
        const fs::path err = logs.path() / (name + ".stderr");
        return std::make_unique<ReapedChild>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec '" + (bin_dir() / "korvane-uploader").string() + "' 2>'" + err.string() + "'"});
    }
    std::string stderr_of(const std::string& name) const {
        return read_file(logs.path() / (name + ".stderr"));
    }

    // Waits for the run's session and its first engine start on daemon.conf.
    std::pair<fs::path, std::uint32_t> wait_for_engine(pid_t app_pid, std::size_t start_index) {
        std::optional<fs::path> session;
        EXPECT_TRUE(wait_until(
            [&] { return (session = session_of(sessions(), app_pid)).has_value(); }, 60s));
        if (!session) return {};
        EXPECT_TRUE(wait_until([&] { return engine.starts().size() > start_index; }, 30s));
        if (engine.starts().size() <= start_index) return {*session, 0};
        const auto start = engine.starts()[start_index];
        EXPECT_EQ(start.config_path, (*session / "config" / "daemon.conf").string());
        return {*session, start.pid};
    }
};

TEST_F(AppRun, StartsTheSessionAndEngineAndCleansUpOnSigterm) {
    auto app = start_app("first");
    auto [session, engine_pid] = wait_for_engine(app->pid(), 0);
    ASSERT_FALSE(session.empty());
    ASSERT_NE(engine_pid, 0u);

    EXPECT_EQ(file_mode(sessions()), 0700u);
    EXPECT_EQ(file_mode(session), 0700u);
    EXPECT_TRUE(fs::exists(session / "heartbeat"));
    const fs::path log_dir = home.quarn() / "logs" / session.filename();
    EXPECT_EQ(fs::read_symlink(home.quarn() / "logs" / "current"), log_dir);
    EXPECT_TRUE(wait_until([&] {
        return read_file(session / "engine.pid") ==
               std::to_string(engine_pid) + "\n" + (bin_dir() / "korvane_sync").string() + "\n";
    }));

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    ASSERT_TRUE(app->wait_exit(30s));
    EXPECT_TRUE(WIFEXITED(*app->status()) && WEXITSTATUS(*app->status()) == 0)
        << stderr_of("first");
    EXPECT_FALSE(proc::is_alive(engine_pid)) << "the engine is killed and reaped at exit";
    EXPECT_FALSE(fs::exists(session));
    EXPECT_TRUE(fs::exists(log_dir / "uploader.log")) << "the run's logs stay";
    EXPECT_TRUE(fs::exists(log_dir / "engine.stdout.log"));
}

TEST_F(AppRun, NextRunSweepsAKilledRunAndItsEngine) {
    // Orphans of the killed run come to this process, which reaps them, so
    // that "gone" can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::atomic<bool> reaping{true};
    std::thread reaper([&] {
        while (reaping) {
            for (const auto& start : engine.starts()) {
                int status = 0;
                ::waitpid(static_cast<pid_t>(start.pid), &status, WNOHANG);
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    auto first = start_app("first");
    auto [old_session, old_engine] = wait_for_engine(first->pid(), 0);
    ASSERT_NE(old_engine, 0u);
    ASSERT_TRUE(wait_until([&] { return fs::exists(old_session / "engine.pid"); }));
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    ASSERT_TRUE(first->wait_exit(30s));
    EXPECT_TRUE(proc::is_alive(old_engine)) << "a killed run leaves its engine behind";
    set_mtime(old_session / "heartbeat", std::chrono::system_clock::now() - 200s);

    auto second = start_app("second");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(old_session); }, 60s)) << stderr_of("second");
    EXPECT_TRUE(wait_until([&] { return !proc::is_alive(old_engine); }, 10s));
    // The report lines follow the whole sweep, a moment after the removal.
    const std::string swept = "swept abandoned session " + old_session.string() + "\n";
    EXPECT_TRUE(
        wait_until([&] { return stderr_of("second").find(swept) != std::string::npos; }, 10s))
        << stderr_of("second");
    auto [new_session, new_engine] = wait_for_engine(second->pid(), 1);
    EXPECT_NE(new_engine, 0u);
    EXPECT_NE(new_session, old_session);

    ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
    ASSERT_TRUE(second->wait_exit(30s));
    EXPECT_FALSE(fs::exists(new_session));
    reaping = false;
    reaper.join();
}

// A command hung on the network never holds up the exit: the clean-up keeps
// its own bounds and the process ends, abandoning the request.
TEST_F(AppRun, QuitsAtOnceWhileACommandWaitsOnAServerThatNeverAnswers) {
    QuarnFake quarn;
    FakeReply silence;
    silence.no_answer = true;
    quarn.on("GET", "/v0/lab/upload-location", silence);
    // A held key makes the page validate by itself at load.
    ScopedEnv key("KORVANE_API_KEY", "lab-key-for-the-hung-server");
    ScopedEnv origin("KORVANE_QUARN_API_ORIGIN", quarn.origin());
    auto app = start_app("hung");
    ASSERT_TRUE(
        wait_until([&] { return !quarn.requests_to("/v0/lab/upload-location").empty(); }, 60s))
        << stderr_of("hung");
    // No earlier than the request was sent: its own 30 s time-out runs from
    // before this moment.
    const auto requested = std::chrono::steady_clock::now();
    auto [session, engine_pid] = wait_for_engine(app->pid(), 0);
    ASSERT_FALSE(session.empty());

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    ASSERT_TRUE(app->wait_exit(60s));
    // An exit that waited for the request would end 30 s after it was sent
    // at the earliest. The margin is what a busy machine adds to the
    // start-up and the clean-up (the clean-up's own bound is the 5 s
    // hand-over), not to the request.
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 25s)
        << "the exit waited for the hung command";
    EXPECT_TRUE(WIFEXITED(*app->status()) && WEXITSTATUS(*app->status()) == 0) << stderr_of("hung");
    EXPECT_FALSE(fs::exists(session));
    EXPECT_FALSE(proc::is_alive(engine_pid));
}

}  // namespace
}  // namespace korvane::testing
