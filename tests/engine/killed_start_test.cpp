// A run killed in the middle of starting its engine: whatever the moment, the
// next run's sweep leaves no engine of it running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "paths.h"
#include "proc.h"
#include "support/fake_engine.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(KilledEngineStart, NoEngineOutlivesTheNextRunsSweep) {
    // Orphans of the killed run come to this process, which reaps them, so
    // that "gone" can be seen in the process table.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* point;  // the step of the start at which the run is killed
        bool recorded;      // engine.pid names the new process by then
        bool engine_ran;    // the engine program was running by then
    };
    const Case cases[] = {
        {"created", false, false},
        {"recorded", true, false},
        {"running", true, true},
    };
    const fs::path engine = bin_dir() / "korvane_sync";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        TestHome home;
        FakeEngine fake;
        TempDir dir("korvane-killed-start");
        const fs::path pid_file = dir.path() / "pid";
        const fs::path sessions = home.app_data() / "sessions";

        ReapedChild run(
            {(bin_dir() / "engine_start_harness").string(), c.point, pid_file.string()});
        ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) || run.exited(); }, 60s));
        ASSERT_TRUE(fs::exists(pid_file)) << "the run ended before the engine start";
        const auto pid = static_cast<pid_t>(std::stoul(read_file(pid_file)));
        const auto session = session_of(sessions, run.pid());
        ASSERT_TRUE(session);

        // The record comes as soon as the process exists, before any line of
        // the start is logged.
        if (c.recorded) {
            EXPECT_EQ(read_file(*session / "engine.pid"),
                      std::to_string(pid) + "\n" + engine.string() + "\n");
        } else {
            EXPECT_FALSE(fs::exists(*session / "engine.pid"));
        }
        const fs::path log = home.quarn() / "logs" / session->filename() / "uploader.log";
        EXPECT_THAT(read_file(log), Not(HasSubstr("spawn: OK")));

        ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
        ASSERT_TRUE(run.wait_exit(30s));

        // The next run comes later: by then the process has ended, or it runs
        // the engine, which has read its configuration.
        bool reaped = false;
        const auto gone = [&] {
            if (!reaped) reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
            return reaped;
        };
        ASSERT_TRUE(wait_until([&] {
            auto first = fake.start(1);
            return gone() || (first && first->pid == static_cast<std::uint32_t>(pid) &&
                              first->has_event("ready"));
        }));
        set_mtime(*session / "heartbeat", std::chrono::system_clock::now() - 200s);
        const auto report = paths::sweep_stale_sessions(
            sessions, sessions / "s-1-next", std::chrono::system_clock::now(),
            proc::ReapTiming{.probes = 10, .interval = 20ms});
        EXPECT_THAT(report.removed, ::testing::ElementsAre(*session));

        // Gone from the process table: it ended and was reaped here.
        ASSERT_TRUE(wait_until(gone)) << "process " << pid << " of the killed run still runs";
        EXPECT_FALSE(proc::is_alive(static_cast<std::uint32_t>(pid)));
        if (c.engine_ran) {
            EXPECT_TRUE(fake.start(1)->has_event("sigterm")) << "the sweep stopped it";
        } else {
            EXPECT_TRUE(fake.starts().empty()) << "the engine program never ran";
        }
    }
}

}  // namespace
}  // namespace korvane::testing
