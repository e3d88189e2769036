// Starting and stopping the stand-in engine as a real child process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "commands/sync.h"
#include "commands/sync/config.h"
#include "commands/sync/engine.h"
#include "paths.h"
#include "proc.h"
#include "support/fake_engine.h"
#include "support/test_support.h"
#include "unique_fd.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace sync = commands::sync;
using namespace std::chrono_literals;
using testing::EngineSession;
using testing::FakeEngine;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::wait_until;
using testing::write_file;

// Counts occurrences, overlapping ones included, because each search resumes one character past
// the last match: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// True once the numbered start exists and has logged the event. It is polled with wait_until
// because the engine runs on its own.
bool started_and(const FakeEngine& fake, int number, std::string_view event) {
    auto start = fake.start(number);
    return start && start->has_event(event);
}

TEST(EngineLaunch, StartsWithTheDocumentedCommandLineAndAppendsItsOutput) {
    FakeEngine fake;
    fake.set("STDERR", "engine says hello on stderr");
    EngineSession session;
    const auto& paths = session.paths();
    // The earlier stdout content checks that the log is appended to: stdout_offset becomes its
    // length, while the empty stderr log starts at offset 0.
    write_file(paths.engine_stdout_log, "from an earlier engine\n");
    {
        auto guard = session.app().lock();
        guard->auto_sync_running = true;
        guard->last_restart_error = "an old failure";
        // Called with the locked state and its config. The flags set just above show that the
        // start clears auto_sync_running and last_restart_error.
        auto started = sync::start_daemon_inner(*guard, guard.config());
        ASSERT_TRUE(started) << started.error();

        EXPECT_EQ(guard->engine_config_file, paths.config / "daemon.conf");
        EXPECT_EQ(guard->staging_dir, paths.staging);
        EXPECT_FALSE(guard->auto_sync_running);
        EXPECT_FALSE(guard->last_restart_error);
        // Right after the spawn engine_ready is not yet set, though engine_started_at is.
        EXPECT_FALSE(guard->engine_ready);
        EXPECT_TRUE(guard->engine_started_at);
        EXPECT_EQ(guard->stdout_offset, std::string("from an earlier engine\n").size());
        EXPECT_EQ(guard->stderr_offset, 0u);
    }
    const std::uint32_t pid = *session.engine_pid();
    // The engine's own record is read only after it has logged ready, since the start returns
    // before that.
    ASSERT_TRUE(wait_until([&] { return started_and(fake, 1, "ready"); }));

    const auto start = *fake.start(1);
    const fs::path engine = testing::bin_dir() / "korvane_sync";
    // The exact command line: the engine path, --config with the absolute daemon.conf path, and
    // --log-level info.
    const std::vector<std::string> argv = {engine.string(), "--config",
                                           (paths.config / "daemon.conf").string(), "--log-level",
                                           "info"};
    EXPECT_EQ(start.argv, argv);
    EXPECT_EQ(start.pid, pid);
    EXPECT_EQ(start.config, read_file(paths.config / "daemon.conf"));

    // Waiting for the stderr line avoids reading the log before the engine has written to it.
    ASSERT_TRUE(wait_until([&] {
        return session.engine_stderr().find("engine says hello on stderr") != std::string::npos;
    }));
    const std::string out = session.engine_stdout();
    EXPECT_TRUE(out.starts_with("from an earlier engine\n")) << out;
    EXPECT_THAT(out, HasSubstr("received configuration"));

    // engine.pid holds the pid and then the engine path, each on its own line ending in a newline.
    EXPECT_EQ(read_file(paths.session_dir / "engine.pid"),
              std::to_string(pid) + "\n" + engine.string() + "\n");

    const std::string log = session.uploader_log();
    // The uploader log holds one diagnostic line per item of the start, each after a closing
    // bracket. The running executable is read from /proc/self/exe to compare with the current_exe
    // line.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_THAT(log, HasSubstr("] current_exe:   " + exe.string() + "\n"));
    EXPECT_THAT(log, HasSubstr("] binary_path:   " + engine.string() + "\n"));
    EXPECT_THAT(log, HasSubstr("] binary_exists: true\n"));
    EXPECT_THAT(log, HasSubstr("] config_path:   " + (paths.config / "daemon.conf").string()));
    EXPECT_THAT(log, HasSubstr("] config_exists: true\n"));
    EXPECT_THAT(log, HasSubstr("] binary_mode:   100755\n"));
    EXPECT_THAT(log, HasSubstr("] rlimit_nofile: soft="));
    EXPECT_THAT(log, HasSubstr("] spawn: OK pid=" + std::to_string(pid) + "\n"));
}

TEST(EngineLaunch, EnginePidNamesTheLatestEngineAfterEachStart) {
    FakeEngine fake;
    EngineSession session;
    const fs::path record = session.paths().session_dir / "engine.pid";
    const fs::path engine = testing::bin_dir() / "korvane_sync";

    std::vector<std::uint32_t> pids;
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        // Each init_daemon replaces the running engine, so three starts give three pids, and the
        // record is rewritten each time to name the newest.
        auto progress = sync::init_daemon(session.app());
        ASSERT_TRUE(progress) << progress.error();
        pids.push_back(*session.engine_pid());
        EXPECT_EQ(read_file(record), std::to_string(pids.back()) + "\n" + engine.string() + "\n");
        ASSERT_TRUE(wait_until([&] { return started_and(fake, start, "ready"); }));
    }
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_NE(pids[1], pids[2]);
    // Each replaced engine was asked to stop.
    EXPECT_TRUE(fake.start(1)->has_event("sigterm"));
    EXPECT_TRUE(fake.start(2)->has_event("sigterm"));

    auto guard = session.app().lock();
    // Clearing readiness removes engine.pid and resets the start time.
    sync::clear_daemon_readiness(*guard);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(guard->engine_started_at);
}

TEST(EngineLaunch, RepeatedSpawnFailureIsLoggedOnceUntilAStartSucceeds) {
    FakeEngine fake;
    testing::TempDir programs("korvane-programs");
    // program_dir points at an empty directory, so neither engine name exists. The error names the
    // alternative name, which engine_binary returns when neither file is present.
    EngineSession session([&](AppConfig& config) { config.program_dir = programs.path(); });
    const fs::path alt = programs.path() / sync::kEngineAltName;
    const std::string failure = "Failed to spawn " + alt.string() + ": No such file or directory";

    const auto start = [&] {
        auto guard = session.app().lock();
        return sync::start_daemon_inner(*guard, guard.config());
    };
    // Over two failed attempts the failure details are logged only the first time, while the
    // rlimit line is logged on every attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), failure);
        EXPECT_FALSE(session.engine_pid());
        // The process made for it never ran the engine: no record names it.
        EXPECT_FALSE(fs::exists(session.paths().session_dir / "engine.pid"));
    }
    std::string log = session.uploader_log();
    // A single FAILED line after two failures shows the repeat was suppressed. The binary_exists
    // and binary_meta lines appear once as well.
    EXPECT_EQ(occurrences(log, "spawn: FAILED: " + failure + "\n"), 1u);
    EXPECT_EQ(occurrences(log, "binary_exists: false"), 1u);
    EXPECT_EQ(occurrences(log, "binary_meta:   error: No such file or directory"), 1u);
    EXPECT_EQ(occurrences(log, "rlimit_nofile: soft="), 2u);
    // The failed start left its configuration behind.
    EXPECT_TRUE(fs::exists(session.paths().config / "daemon.conf"));

    // Only the alternative name beside the program: that one is started.
    fs::copy_file(testing::bin_dir() / "korvane_sync", alt);
    // The copied alternative name is started. This success also resets the suppression checked at
    // the end of the test.
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_until([&] { return started_and(fake, 1, "ready"); }));
    EXPECT_EQ(fake.start(1)->argv.front(), alt.string());
    {
        auto guard = session.app().lock();
        // The child is taken under the lock, the phase is set back to Idle (take_child moves Idle
        // to Restarting), and the lock is released before the shutdown waits on the engine.
        auto child = sync::take_child(*guard);
        guard->restart_phase = RestartPhase::Idle;
        guard.unlock();
        sync::graceful_shutdown(*child, session.app().config());
    }

    // With the file removed the next start fails again. Because a start succeeded in between, this
    // failure is logged anew (two FAILED lines), and the rlimit line counts all four attempts.
    fs::remove(alt);
    ASSERT_FALSE(start());
    log = session.uploader_log();
    EXPECT_EQ(occurrences(log, "spawn: FAILED: " + failure + "\n"), 2u);
    EXPECT_EQ(occurrences(log, "rlimit_nofile: soft="), 4u);
}

TEST(EngineLaunch, EngineBinaryPrefersThePlainNameAndIsCached) {
    struct Case {
        const char* name;
        bool plain;
        bool alt;
        const char* chosen;
    };
    // The plain name wins when both files exist. Otherwise the alternative name is returned, even
    // when neither file exists.
    const Case cases[] = {
        {"both present", true, true, sync::kEngineName},
        {"only the alternative", false, true, sync::kEngineAltName},
        {"neither", false, false, sync::kEngineAltName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir programs("korvane-programs");
        if (c.plain) write_file(programs.path() / sync::kEngineName, "");
        if (c.alt) write_file(programs.path() / sync::kEngineAltName, "");
        AppConfig config;
        config.program_dir = programs.path();
        InnerState state;
        auto found = sync::engine_binary(state, config);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, programs.path() / c.chosen);
        // The result is cached in the state: a path stored there afterwards is returned without
        // looking at the directory.
        EXPECT_EQ(state.engine_binary_path, *found);

        state.engine_binary_path = "/elsewhere/engine";
        EXPECT_EQ(sync::engine_binary(state, config), fs::path("/elsewhere/engine"));
    }

    // Without a configured directory, the one holding the running program.
    InnerState state;
    // With no program_dir, the lookup uses the directory of the running test binary and returns
    // the plain name there.
    EXPECT_EQ(sync::engine_binary(state, AppConfig{}), testing::bin_dir() / sync::kEngineName);
}

TEST(EngineLaunch, TakeChildDeletesTheConfigurationAndClaimsTheRestart) {
    testing::TempDir dir;
    // take_child always deletes the config file and clears its path. With no engine_child it
    // returns nothing, and only Idle moves to Restarting; every other phase is kept.
    const struct {
        RestartPhase before;
        RestartPhase after;
    } cases[] = {
        {RestartPhase::Idle, RestartPhase::Restarting},
        {RestartPhase::Restarting, RestartPhase::Restarting},
        {RestartPhase::ExitPending, RestartPhase::ExitPending},
        {RestartPhase::Closed, RestartPhase::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        const fs::path conf = dir.path() / "daemon.conf";
        write_file(conf, "x");
        InnerState state;
        state.engine_config_file = conf;
        state.restart_phase = c.before;
        EXPECT_FALSE(sync::take_child(state));
        EXPECT_FALSE(fs::exists(conf));
        EXPECT_FALSE(state.engine_config_file);
        EXPECT_EQ(state.restart_phase, c.after);
    }
}

TEST(EngineLaunch, GracefulShutdownKillsAnEngineThatIgnoresSigterm) {
    struct Case {
        const char* reaction;
        std::chrono::milliseconds grace;
        bool killed;
    };
    const Case cases[] = {
        {"exit", 5'000ms, false},
        {"late", 5'000ms, false},  // exits 300 ms after the signal, well within the grace
        {"ignore", 600ms, true},
    };
    FakeEngine fake;
    fake.set("SIGTERM_DELAY_MS", "300");
    EngineSession session;
    int start = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reaction);
        ++start;
        // The reaction is set per start number, so each case's engine behaves as that case
        // requires.
        fake.set_for_start(start, "ON_SIGTERM", c.reaction);
        {
            auto guard = session.app().lock();
            ASSERT_TRUE(sync::start_daemon_inner(*guard, guard.config()));
        }
        // Ready: it has read its configuration and set up its signal handling.
        ASSERT_TRUE(wait_until([&] { return started_and(fake, start, "ready"); }));
        std::optional<proc::Child> child;
        {
            auto guard = session.app().lock();
            child = sync::take_child(*guard);
            guard->restart_phase = RestartPhase::Idle;
        }

        const auto begun = std::chrono::steady_clock::now();
        // Called with this case's grace and a 20 ms interval. took measures the whole shutdown.
        sync::graceful_shutdown(*child, c.grace, 20ms);
        const auto took = std::chrono::steady_clock::now() - begun;

        auto status = child->try_wait();
        ASSERT_TRUE(status && status->has_value());
        EXPECT_TRUE(fake.start(start)->has_event("sigterm"));
        if (c.killed) {
            EXPECT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGKILL) << **status;
            // A killed engine took at least the grace and never logged an exit of its own.
            EXPECT_GE(took, c.grace);
            EXPECT_FALSE(fake.start(start)->has_event("exit 143"));
        } else {
            EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 143) << **status;
            EXPECT_LT(took, c.grace);
        }
    }
}

// The engine starts with an empty signal mask whatever thread starts it: a
// thread that keeps SIGTERM and SIGINT for itself (as a harness waiting for
// them with sigwait does) must not pass that on to the engine.
TEST(EngineLaunch, AnEngineStartedFromAThreadThatBlocksSigtermStillStopsOnIt) {
    FakeEngine fake;
    EngineSession session;
    // The starting thread blocks SIGTERM and SIGINT. A signal mask is inherited across fork and
    // kept across exec, so unless the start clears it the engine would never receive SIGTERM.
    std::jthread starter([&] {
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        auto guard = session.app().lock();
        auto started = sync::start_daemon_inner(*guard, guard.config());
        EXPECT_TRUE(started) << (started ? "" : started.error());
    });
    starter.join();
    ASSERT_TRUE(wait_until([&] { return started_and(fake, 1, "ready"); }));
    std::optional<proc::Child> child;
    {
        auto guard = session.app().lock();
        child = sync::take_child(*guard);
        guard->restart_phase = RestartPhase::Idle;
    }
    ASSERT_TRUE(child);
    const auto begun = std::chrono::steady_clock::now();
    sync::graceful_shutdown(*child, 10'000ms, 20ms);
    // An end well inside the 10 s grace, with a normal exit status of 143, shows SIGTERM reached
    // the engine rather than SIGKILL ending it.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10'000ms);
    auto status = child->try_wait();
    ASSERT_TRUE(status && status->has_value());
    EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 143) << **status;
    EXPECT_TRUE(fake.start(1)->has_event("sigterm"));
}

// The mended fault: the folder's name keeps its backslash, and the engine
// watches exactly that folder.
TEST(EngineLaunch, EngineWatchesAFolderWhoseNameHasABackslashQuoteAndAccent) {
    FakeEngine fake;
    EngineSession session;
    // The name has a backslash, double quotes and an accented letter, all of which the config must
    // carry unchanged so the engine watches this exact directory.
    const fs::path folder = session.home().root() / "run\\7 \"final\" été";
    fs::create_directories(folder);
    const auto& paths = session.paths();
    {
        auto guard = session.app().lock();
        auto conf = sync::write_sync_config(folder.string(), false, "5s", "auto.conf", paths);
        ASSERT_TRUE(conf) << conf.error();
        auto engine = sync::engine_binary(*guard, guard.config());
        ASSERT_TRUE(engine);
        // The start is built by hand from write_sync_config, engine_binary and spawn_sync_binary,
        // so auto.conf with deletion off is used. The child and the config path are then stored in
        // the locked state.
        auto child = sync::spawn_sync_binary(*guard, guard.config(), *engine, *conf, paths);
        ASSERT_TRUE(child) << child.error();
        guard->engine_child = std::move(*child);
        guard->engine_config_file = *conf;
    }
    ASSERT_TRUE(wait_until([&] { return started_and(fake, 1, "ready"); }))
        << session.engine_stderr();

    write_file(folder / "sample.csv", "a,b\n1,2\n");
    // Each consumed file is recorded with its relative name, size and SHA-256. The content written
    // is 8 bytes.
    ASSERT_TRUE(wait_until([&] { return fake.consumed().size() == 1; }));
    EXPECT_EQ(fake.consumed().front(),
              (testing::ConsumedFile{"sample.csv", 8, testing::sha256_hex("a,b\n1,2\n")}));
    // Automatic sync keeps the user's files.
    EXPECT_TRUE(fs::exists(folder / "sample.csv"));
}

TEST(EngineLaunch, DaemonEngineUploadsAndDeletesStagedFiles) {
    FakeEngine fake;
    EngineSession session;
    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return started_and(fake, 1, "ready"); }));

    const fs::path staging = session.paths().staging;
    fs::create_directories(staging / "run7" / "a");
    // The hidden file and the .tmp file must be left alone. b.h5 is written under a .tmp name and
    // renamed, so it appears under its final name only once complete.
    write_file(staging / ".hidden", "never");
    write_file(staging / "c.txt.tmp", "pending");
    write_file(staging / "run7" / "a" / "b.h5.tmp", "payload");
    fs::rename(staging / "run7" / "a" / "b.h5.tmp", staging / "run7" / "a" / "b.h5");

    // The daemon config deletes after upload, so the file disappearing marks the upload as done.
    // It is the only file consumed, named relative to staging.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(staging / "run7" / "a" / "b.h5"); }));
    EXPECT_EQ(
        fake.consumed(),
        (std::vector<testing::ConsumedFile>{{"run7/a/b.h5", 7, testing::sha256_hex("payload")}}));
    EXPECT_TRUE(fs::exists(staging / ".hidden"));
    EXPECT_TRUE(fs::exists(staging / "c.txt.tmp"));
}

// Ways the record cannot be written, put in place the moment the process
// exists; each runs in a process of its own (one session per process).
struct SpoiledRecord {
    const char* name;
    // Called with the engine.pid path at the Created point so that writing the record fails.
    void (*spoil)(const fs::path& record);
    // Text the start's error must contain: the system's message for that failure.
    const char* error;
};

// Prints only the case name in gtest messages.
void PrintTo(const SpoiledRecord& c, std::ostream* out) {
    *out << c.name;
}

class EngineRecordFailure : public ::testing::TestWithParam<SpoiledRecord> {};

// An engine that no record names could never be stopped by a later run's
// sweep: a record that cannot be written ends the start before the engine
// may run.
TEST_P(EngineRecordFailure, TheEngineNeverRuns) {
    const SpoiledRecord& c = GetParam();
    FakeEngine fake;
    std::vector<std::pair<EngineStartPoint, std::uint32_t>> points;
    EngineSession session([&](AppConfig& config) {
        // The probe sees each step of the start with the new process's pid. At Created it spoils
        // the record path before the record is written.
        config.engine_start_probe = [&](EngineStartPoint point, std::uint32_t pid) {
            points.emplace_back(point, pid);
            if (point == EngineStartPoint::Created) c.spoil(*paths::session_dir() / "engine.pid");
        };
    });
    const fs::path record = session.paths().session_dir / "engine.pid";

    auto guard = session.app().lock();
    auto started = sync::start_daemon_inner(*guard, guard.config());
    ASSERT_FALSE(started) << "the engine started with no record of it";
    EXPECT_THAT(started.error(), HasSubstr(record.string()));
    EXPECT_THAT(started.error(), HasSubstr(c.error));
    EXPECT_FALSE(guard->engine_child);
    guard.unlock();

    // Only Created was reached, so the start stopped before any later step.
    ASSERT_EQ(points.size(), 1u) << "no step after the process was made";
    EXPECT_EQ(points[0].first, EngineStartPoint::Created);
    // Ended and reaped before the start returned.
    EXPECT_FALSE(proc::is_alive(points[0].second));
    // With no start record, the engine program never ran in the process that was created.
    EXPECT_TRUE(fake.starts().empty()) << "the engine program never ran";
    EXPECT_FALSE(fs::is_regular_file(record)) << "no record names a process";
    EXPECT_THAT(session.uploader_log(), HasSubstr("spawn: FAILED: " + started.error()));
}

// The last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Ways, EngineRecordFailure,
    ::testing::Values(
        SpoiledRecord{"FolderInItsPlace",
                      [](const fs::path& record) { fs::create_directories(record / "kept"); },
                      "Is a directory"},
        // Every write to it fails as on a full volume.
        SpoiledRecord{"FullVolume",
                      [](const fs::path& record) { fs::create_symlink("/dev/full", record); },
                      "No space left on device"}),
    [](const ::testing::TestParamInfo<SpoiledRecord>& info) { return info.param.name; });

// Descriptors that another thread opens without close-on-exec, as the C++
// streams do, stay with the application: the engine holds its standard
// input, output and error and what it opens itself.
TEST(EngineLaunch, TheEngineInheritsNoOtherDescriptorOfTheApplication) {
    FakeEngine fake;
    EngineSession session;
    testing::TempDir dir("korvane-inherited");
    const fs::path marker = dir.path() / "opened-elsewhere";
    write_file(marker, "x");
    UniqueFd file;
    int pipe_ends[2] = {-1, -1};
    // The file and the pipe are opened on another thread without close-on-exec. The engine start
    // must still keep them from the child.
    std::jthread([&] {
        file = UniqueFd(::open(marker.c_str(), O_RDONLY));
        ASSERT_EQ(::pipe(pipe_ends), 0);
    }).join();
    // Both pipe ends are owned here so they close when the test ends.
    const UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
    ASSERT_TRUE(file.valid());

    {
        auto guard = session.app().lock();
        auto started = sync::start_daemon_inner(*guard, guard.config());
        ASSERT_TRUE(started) << started.error();
    }
    // The start returns once the engine program runs.
    const std::uint32_t pid = *session.engine_pid();
    struct stat pipe_info {};
    ASSERT_EQ(::fstat(pipe_read.get(), &pipe_info), 0);
    // A pipe shows in /proc/<pid>/fd as pipe:[inode], so the read end's inode identifies it among
    // the engine's descriptors.
    const std::string pipe_name = "pipe:[" + std::to_string(pipe_info.st_ino) + "]";
    std::vector<std::string> held;
    // Each entry in the engine's fd directory is a symlink to what the descriptor refers to.
    // Entries whose link cannot be read are skipped.
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec) held.push_back(entry.path().filename().string() + " -> " + target.string());
    }
    ASSERT_FALSE(held.empty()) << "the engine's descriptors could not be read";
    // Neither the marker file nor the pipe may appear among the engine's descriptors.
    for (const std::string& line : held) {
        EXPECT_THAT(line, Not(HasSubstr(marker.string())));
        EXPECT_THAT(line, Not(HasSubstr(pipe_name)));
    }
}

}  // namespace
}  // namespace korvane
