#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <fstream>

#include "paths.h"
#include "platform/platform.h"
#include "proc.h"
#include "shell/setup.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReapedChild;
using testing::TempDir;

constexpr proc::ReapTiming kQuickReap{.probes = 10, .interval = 20ms};

// A pid that surely names no process: a child that has exited and been reaped.
std::uint32_t dead_pid() {
    ReapedChild child({"/bin/true"});
    EXPECT_TRUE(child.wait_exit(5s));
    return static_cast<std::uint32_t>(child.pid());
}

// A child runs the test binary until its exec; wait for the program itself.
void wait_for_exec(const ReapedChild& child, const fs::path& program) {
    ASSERT_TRUE(testing::wait_until([&] {
        auto running = platform::process_exe(static_cast<std::uint32_t>(child.pid()));
        return running && running->filename() == program.filename();
    }));
}

// A copy of a system program under our own name, so its executable is ours.
fs::path copy_program(const fs::path& dir, const fs::path& program, const std::string& name) {
    const fs::path copy = dir / name;
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

class SweepTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path sessions = dir.path() / "sessions";
    fs::path current = sessions / "s-1-current";
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    void SetUp() override { fs::create_directories(current); }

    fs::path session(const std::string& name, std::optional<std::chrono::seconds> beat_age) {
        const fs::path path = sessions / name;
        fs::create_directories(path / "staging");
        testing::write_file(path / "staging" / "file", "data");
        if (beat_age) {
            testing::write_file(path / "heartbeat", "");
            testing::set_mtime(path / "heartbeat", now - *beat_age);
        }
        return path;
    }

    paths::SweepReport sweep() {
        return paths::sweep_stale_sessions(sessions, current, now, kQuickReap);
    }
};

TEST_F(SweepTest, HeartbeatAgeAndOwnerDecide) {
    const std::string dead = std::to_string(dead_pid());
    const std::string alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::optional<std::chrono::seconds> beat_age;
        bool swept;
    };
    const std::vector<Case> cases = {
        {"s-" + dead + "-120", 120s, false},  // exactly 120 s is still fresh
        {"s-" + dead + "-121", 121s, true},   // one second more is stale
        {"s-" + dead + "-nobeat", std::nullopt, true},
        {"s-" + dead + "-future", -60s, false},  // a heartbeat from the future counts as fresh
        {"s-" + alive + "-1", 3600s, false},     // owner still runs
        {"s-+" + alive + "-2", 3600s, false},    // a leading "+" is read as the number
        {"s-" + alive, 3600s, false},            // no second dash: id runs to the end
        {"not-a-session", 3600s, true},          // no "s-" prefix: swept when stale
        {"s-abc-1", 3600s, true},                // no number
        {"s--5-1", 3600s, true},                 // "-" is not a number
        {"s-99999999999-1", 3600s, true},        // does not fit 32 bits
        {"s-0-1", 3600s, true},
        {"s-2147483648-1", 3600s, true},  // above the largest pid: names no process
        {"s-4294967295-1", 3600s, true},  // would be kill(-1, ...) if cast
    };
    for (const auto& c : cases)
        session(c.name, c.beat_age);

    const auto report = sweep();
    EXPECT_TRUE(report.failed.empty());
    for (const auto& c : cases) {
        const fs::path path = sessions / c.name;
        EXPECT_EQ(!fs::exists(path), c.swept) << c.name;
        EXPECT_EQ(std::count(report.removed.begin(), report.removed.end(), path), c.swept ? 1 : 0)
            << c.name;
    }
    EXPECT_TRUE(fs::exists(current));
}

TEST_F(SweepTest, CurrentSessionLinksAndFilesAreNeverTouched) {
    const fs::path target = dir.path() / "target";
    fs::create_directories(target);
    testing::write_file(target / "keep", "x");
    fs::create_directory_symlink(target, sessions / "s-link-1");
    testing::write_file(sessions / "plain-file", "x");
    testing::set_mtime(current, now - 1h);  // the current one is skipped even without a heartbeat

    const auto report = sweep();
    EXPECT_TRUE(report.removed.empty());
    EXPECT_TRUE(fs::is_symlink(sessions / "s-link-1"));
    EXPECT_TRUE(fs::exists(target / "keep"));
    EXPECT_TRUE(fs::exists(sessions / "plain-file"));
    EXPECT_TRUE(fs::exists(current));
}

TEST_F(SweepTest, MissingSessionsDirectoryGivesEmptyReport) {
    const auto report = paths::sweep_stale_sessions(dir.path() / "absent", current, now);
    EXPECT_TRUE(report.removed.empty());
    EXPECT_TRUE(report.failed.empty());
}

TEST_F(SweepTest, FailedRemovalIsReported) {
    // Root removes anything, so the sweep runs as an unprivileged user in a
    // child process: it can look at the stale session but not delete it.
    const fs::path stale = session("s-" + std::to_string(dead_pid()) + "-1", 3600s);
    for (const fs::path& p : {dir.path(), sessions})
        ::chmod(p.c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const auto report = paths::sweep_stale_sessions(sessions, current, now, kQuickReap);
        const bool ok = report.removed.empty() && report.failed.size() == 1 &&
                        report.failed[0].first == stale && !report.failed[0].second.empty();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(stale));
}

TEST_F(SweepTest, AbandonedEngineIsStoppedAndSessionRemoved) {
    const fs::path engine = copy_program(dir.path(), "/bin/sleep", "korvane_sync");
    ReapedChild child({engine.string(), "30"});
    wait_for_exec(child, engine);
    const fs::path stale = session("s-" + std::to_string(dead_pid()) + "-1", 3600s);
    ASSERT_TRUE(proc::record_engine(stale, static_cast<std::uint32_t>(child.pid()), engine));

    const auto report = sweep();
    EXPECT_THAT(report.removed, ::testing::ElementsAre(stale));
    ASSERT_TRUE(child.wait_exit(5s));
    ASSERT_TRUE(WIFSIGNALED(*child.status()));
    EXPECT_EQ(WTERMSIG(*child.status()), SIGTERM);
}

TEST_F(SweepTest, ProcessRunningAnotherProgramIsLeftAloneButSessionRemoved) {
    ReapedChild child({"/bin/sleep", "30"});
    wait_for_exec(child, "/bin/sleep");
    const fs::path stale = session("s-" + std::to_string(dead_pid()) + "-1", 3600s);
    ASSERT_TRUE(proc::record_engine(stale, static_cast<std::uint32_t>(child.pid()),
                                    "/opt/korvane/korvane_sync"));

    const auto report = sweep();
    EXPECT_THAT(report.removed, ::testing::ElementsAre(stale));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(child.exited());
    EXPECT_TRUE(proc::is_alive(static_cast<std::uint32_t>(child.pid())));
}

// A record the sweep cannot read is reported, the session still goes, and
// so do the sessions after it.
TEST_F(SweepTest, UnreadableRecordIsReportedAndTheSweepGoesOn) {
    const std::string dead = std::to_string(dead_pid());
    std::vector<fs::path> stale;
    for (int n = 1; n <= 4; ++n)
        stale.push_back(session("s-" + dead + "-" + std::to_string(n), 3600s));
    // Every other one, so that whatever the listing order some session comes
    // after an unreadable one.
    for (const fs::path& path : {stale[0], stale[2]})
        fs::create_directories(path / "engine.pid" / "kept");

    testing::StderrCapture err;
    shell::sweep_abandoned_sessions(sessions, current);
    const std::string lines = err.text();
    for (const fs::path& path : stale) {
        EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_THAT(lines, HasSubstr("swept abandoned session " + path.string() + "\n"));
    }
    for (const fs::path& path : {stale[0], stale[2]}) {
        EXPECT_THAT(lines, HasSubstr("could not read the engine record of abandoned session " +
                                     path.string() + ": Is a directory\n"));
    }
    EXPECT_THAT(lines, Not(HasSubstr("record of abandoned session " + stale[1].string())));
    EXPECT_TRUE(fs::exists(current));
}

// A crashed run's session of any depth goes at the next start, which sweeps
// before any engine start raises the open-file limit.
TEST_F(SweepTest, DeepAbandonedSessionGoesWithinAFewDescriptors) {
    const fs::path user = dir.path() / "user";
    fs::create_directories(user / "folder");
    testing::write_file(user / "folder" / "kept", "x");
    testing::write_file(user / "file", "the user's");
    const fs::path stale = session("s-" + std::to_string(dead_pid()) + "-1", 3600s);
    for (const auto& [name, levels] : {std::pair{"a", 1'900}, std::pair{"b", 20'000}}) {
        fs::create_directories(stale / "staging" / name);
        ASSERT_TRUE(testing::make_deep_tree(stale / "staging" / name, levels, user / "file",
                                            user / "folder"));
    }
    ASSERT_EQ(fs::hard_link_count(user / "file"), 1u + 1'900u + 20'000u);

    paths::SweepReport report;
    {
        const testing::ScopedFileLimit limit(256);
        report = sweep();
    }
    EXPECT_THAT(report.removed, ElementsAre(stale));
    EXPECT_THAT(report.failed, IsEmpty());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(fs::hard_link_count(user / "file"), 1u);
    EXPECT_EQ(testing::read_file(user / "folder" / "kept"), "x") << "no link was followed";
}

// Bytes a process holds in memory, as the system counts them.
std::optional<std::uint64_t> resident_bytes(const std::string& pid) {
    std::ifstream statm("/proc/" + pid + "/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The start-up sweep as its thread runs it, but in a child process that is
// watched, so that a sweep that waits for good or reads without end fails
// the test instead of ending it: what the sweep wrote to standard error, or
// why it was stopped.
std::expected<std::string, std::string> sweep_watched(const fs::path& sessions,
                                                      const fs::path& current,
                                                      const fs::path& output) {
    constexpr std::uint64_t kGrowth = 256ull << 20;
    constexpr auto kTimeLimit = 60s;
    const auto before = resident_bytes("self");
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
        shell::sweep_abandoned_sessions(sessions, current);
        ::_exit(0);
    }
    if (child < 0) return std::unexpected(std::string("fork failed"));
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                return std::unexpected("the sweep ended with status " + std::to_string(status));
            }
            return testing::read_file(output);
        }
        std::string stopped;
        const auto now = resident_bytes(std::to_string(child));
        if (before && now && *now > *before + kGrowth) {
            stopped = "the sweep took more than 256 MiB of memory";
        } else if (std::chrono::steady_clock::now() > deadline) {
            stopped = "the sweep did not end within 60 s";
        }
        if (!stopped.empty()) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::unexpected(stopped);
        }
        std::this_thread::sleep_for(5ms);
    }
}

// An engine record that is no small regular file is never waited on nor read
// whole: the sweep says why it was not read, removes that session and goes
// on to the others.
TEST_F(SweepTest, RecordThatIsNoSmallFileIsReportedAndTheSweepGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> make;
        std::string why;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
         "a FIFO, not a regular file"},
        {"a link to /dev/zero",
         [](const fs::path& record) { fs::create_symlink("/dev/zero", record); },
         "a character device, not a regular file"},
        {"a sparse file of 3 GiB",
         [](const fs::path& record) {
             testing::write_file(record, "1\n/opt/korvane_sync\n");
             fs::resize_file(record, 3ull << 30);
         },
         "larger than 8,192 bytes"},
        // A file of the system's own that says it is empty and never ends.
        {"a link to /proc/self/pagemap",
         [](const fs::path& record) { fs::create_symlink("/proc/self/pagemap", record); },
         "larger than 8,192 bytes"},
    };
    const std::string dead = std::to_string(dead_pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessions = dir.path() / c.name / "sessions";
        current = sessions / "s-1-current";
        fs::create_directories(current);
        const fs::path bad = session("s-" + dead + "-1", 3600s);
        const std::vector<fs::path> beside = {session("s-" + dead + "-0", 3600s),
                                              session("s-" + dead + "-2", 3600s)};
        c.make(bad / "engine.pid");

        const auto lines = sweep_watched(sessions, current, dir.path() / c.name / "stderr");
        if (!lines) {
            ADD_FAILURE() << lines.error();
            continue;
        }
        EXPECT_THAT(*lines, HasSubstr("could not read the engine record of abandoned session " +
                                      bad.string() + ": " + c.why + "\n"));
        for (const fs::path& path : {bad, beside[0], beside[1]}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
            EXPECT_THAT(*lines, HasSubstr("swept abandoned session " + path.string() + "\n"));
        }
        EXPECT_TRUE(fs::exists(current));
    }
}

// A folder that may be listed but not searched (mode 0600) cannot be
// emptied, nor climbed out of: it stays, the sweep says why, and everything
// beside it still goes.
TEST_F(SweepTest, FolderThatCannotBeSearchedStaysAndEverythingBesideItGoes) {
    if (::geteuid() == 0) {
        // Root searches any folder.
        auto ran = testing::rerun_test_unprivileged(60s);
        if (!ran) GTEST_SKIP() << "cannot run as another user here: " << ran.error();
        EXPECT_EQ(*ran, 0) << "the case failed as an unprivileged user (see its output above)";
        return;
    }
    const std::string dead = std::to_string(dead_pid());
    const fs::path stale = session("s-" + dead + "-1", 3600s);
    const fs::path staging = stale / "staging";
    std::vector<fs::path> removable;
    for (int n = 1; n <= 8; ++n) {
        removable.push_back(staging / ("folder-" + std::to_string(n)));
        fs::create_directories(removable.back() / "inner");
        testing::write_file(removable.back() / "inner" / "staged", "x");
    }
    const fs::path locked = staging / "locked";
    fs::create_directories(locked / "inner");
    testing::write_file(locked / "staged", "x");
    ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
    const fs::path beside = session("s-" + dead + "-2", 3600s);

    testing::StderrCapture err;
    shell::sweep_abandoned_sessions(sessions, current);
    const std::string lines = err.text();
    ::chmod(locked.c_str(), 0700);

    EXPECT_THAT(lines, HasSubstr("could not remove abandoned session " + stale.string() +
                                 ": Permission denied\n"));
    for (const fs::path& path : removable)
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(locked / "staged"));
    EXPECT_FALSE(fs::exists(stale / "heartbeat"));
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_THAT(lines, HasSubstr("swept abandoned session " + beside.string() + "\n"));
}

class ReapOrphanTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path session = dir.path() / "s-1-1";
    void SetUp() override { fs::create_directories(session); }
    void record(std::string_view content) { testing::write_file(session / "engine.pid", content); }
    // The outcome of a record that could be read.
    proc::OrphanOutcome reap() {
        auto outcome = proc::reap_orphan(session, kQuickReap);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome.value_or(proc::OrphanOutcome{proc::OrphanKind::NoRecord, 0});
    }
};

TEST_F(ReapOrphanTest, UnusableRecordsGiveNoRecord) {
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> records = {"",
                                              self + "\n",
                                              self,
                                              self + "\n   \n",
                                              "abc\n/bin/x\n",
                                              "-12\n/bin/x\n",
                                              "4294967296\n/bin/x\n",
                                              "12 34\n/bin/x\n",
                                              "\xFF\n/bin/x\n"};
    for (const std::string& content : records) {
        record(content);
        EXPECT_EQ(reap().kind, proc::OrphanKind::NoRecord) << "record: " << content;
    }
    fs::remove(session / "engine.pid");
    EXPECT_EQ(reap().kind, proc::OrphanKind::NoRecord);
}

TEST_F(ReapOrphanTest, IdsThatNameNoProcessAreAlreadyGone) {
    const std::uint32_t dead = dead_pid();
    for (std::uint32_t pid : {0u, dead, 2147483648u, 4294967295u}) {
        record(std::to_string(pid) + "\n/opt/korvane_sync\n");
        EXPECT_EQ(reap(), (proc::OrphanOutcome{proc::OrphanKind::AlreadyGone, pid})) << pid;
        EXPECT_FALSE(proc::is_alive(pid)) << pid;
    }
    // Our own process is alive, and a "+" before the digits is accepted.
    EXPECT_TRUE(proc::is_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_EQ(proc::parse_pid("+42"), 42u);
    EXPECT_EQ(proc::parse_pid("++42"), std::nullopt);
}

TEST_F(ReapOrphanTest, CrLfRecordOfOurEngineIsKilledBySigterm) {
    const fs::path engine = copy_program(dir.path(), "/bin/sleep", "korvane_sync");
    ReapedChild child({engine.string(), "30"});
    wait_for_exec(child, engine);
    record(" " + std::to_string(child.pid()) + " \r\n" + engine.string() + "\r\n");
    EXPECT_EQ(reap(), (proc::OrphanOutcome{proc::OrphanKind::Killed,
                                           static_cast<std::uint32_t>(child.pid())}));
    ASSERT_TRUE(child.wait_exit(5s));
    EXPECT_EQ(WTERMSIG(*child.status()), SIGTERM);
}

TEST_F(ReapOrphanTest, SameFileNameElsewhereCountsAsOurs) {
    const fs::path engine = copy_program(dir.path(), "/bin/sleep", "korvane_sync");
    ReapedChild child({engine.string(), "30"});
    wait_for_exec(child, engine);
    record(std::to_string(child.pid()) + "\n/Applications/Other/korvane_sync\n");
    EXPECT_EQ(reap().kind, proc::OrphanKind::Killed);
    EXPECT_TRUE(child.wait_exit(5s));
}

// An update or a reinstall replaces the engine's file under an engine that a
// crashed run left behind; the kernel then reports the executable as
// "<path> (deleted)". That is still our engine, and it is stopped.
TEST_F(ReapOrphanTest, EngineWhoseFileWasReplacedOrRemovedIsStillOurs) {
    struct Case {
        const char* name;
        bool reinstalled;  // a new file at the path, or none at all
    };
    for (const Case& c : {Case{"replaced by an update", true}, Case{"removed", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path engine = copy_program(dir.path(), "/bin/sleep", "korvane_sync");
        ReapedChild child({engine.string(), "30"});
        wait_for_exec(child, engine);
        if (c.reinstalled) {
            const fs::path fresh = copy_program(dir.path(), "/bin/sleep", "korvane_sync.new");
            fs::rename(fresh, engine);
        } else {
            fs::remove(engine);
        }
        auto running = platform::process_exe(static_cast<std::uint32_t>(child.pid()));
        ASSERT_TRUE(running) << running.error();
        EXPECT_EQ(*running, engine);

        record(std::to_string(child.pid()) + "\n" + engine.string() + "\n");
        EXPECT_EQ(reap().kind, proc::OrphanKind::Killed);
        ASSERT_TRUE(child.wait_exit(5s));
        EXPECT_EQ(WTERMSIG(*child.status()), SIGTERM);
    }
}

TEST_F(ReapOrphanTest, EngineIgnoringSigtermIsKilledAfterTheChecks) {
    const fs::path shell = copy_program(dir.path(), "/bin/dash", "korvane_sync");
    const fs::path ready = dir.path() / "ready";
    ReapedChild child({shell.string(), "-c",
                       "trap '' TERM; : > '" + ready.string() + "'; while :; do sleep 0.05; done"});
    // The trap must be in place before the signal is sent.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(ready); }, 5s));
    record(std::to_string(child.pid()) + "\n" + shell.string() + "\n");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(reap().kind, proc::OrphanKind::Killed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kQuickReap.interval * kQuickReap.probes);
    ASSERT_TRUE(child.wait_exit(5s));
    ASSERT_TRUE(WIFSIGNALED(*child.status()));
    EXPECT_EQ(WTERMSIG(*child.status()), SIGKILL);
}

TEST_F(ReapOrphanTest, OtherProgramIsNotOurs) {
    ReapedChild child({"/bin/sleep", "30"});
    wait_for_exec(child, "/bin/sleep");
    record(std::to_string(child.pid()) + "\n/opt/korvane/korvane_sync\n");
    EXPECT_EQ(reap().kind, proc::OrphanKind::NotOurs);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(child.exited());
}

TEST_F(ReapOrphanTest, RecordEngineWritesTwoLines) {
    ASSERT_TRUE(proc::record_engine(session, 1234, "/opt/bin/korvane_sync"));
    EXPECT_EQ(testing::read_file(session / "engine.pid"), "1234\n/opt/bin/korvane_sync\n");
}

// Whoever starts an engine must learn that no record names it.
TEST_F(ReapOrphanTest, RecordEngineFailsNamingTheFileAndLeavesNoPartialRecord) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> spoil;
        std::string error;
        bool record_left;  // what stands at engine.pid afterwards (not ours to remove)
    };
    const Case cases[] = {
        {"no session directory", [](const fs::path& record) { fs::remove(record.parent_path()); },
         "No such file or directory", false},
        {"a folder in its place",
         [](const fs::path& record) { fs::create_directories(record / "kept"); }, "Is a directory",
         true},
        {"a full volume", [](const fs::path& record) { fs::create_symlink("/dev/full", record); },
         "No space left on device", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path record = session / "engine.pid";
        fs::remove_all(session);
        fs::create_directories(session);
        c.spoil(record);
        auto recorded = proc::record_engine(session, 1234, "/opt/bin/korvane_sync");
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error(),
                  "Could not write the engine record " + record.string() + ": " + c.error);
        EXPECT_EQ(fs::exists(fs::symlink_status(record)), c.record_left);
    }
}

TEST_F(ReapOrphanTest, RecordThatCannotBeReadIsAnErrorNotAnException) {
    fs::create_directories(session / "engine.pid" / "kept");
    auto outcome = proc::reap_orphan(session, kQuickReap);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Is a directory");
}

}  // namespace
}  // namespace korvane
