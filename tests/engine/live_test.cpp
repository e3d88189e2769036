// Readiness, engine errors, the current file, the upload rate and init_daemon
// against the stand-in engine running as a real child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "commands/sync.h"
#include "commands/sync/engine.h"
#include "commands/sync/progress.h"
#include "netstat.h"
#include "support/fake_engine.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace sync = commands::sync;
using namespace std::chrono_literals;
using testing::EngineSession;
using testing::FakeEngine;
using ::testing::HasSubstr;
using testing::wait_until;
using testing::write_file;

constexpr const char* kQuota =
    "Korvane Quarn refused the connection because a service limit was reached. Uploaded files "
    "will not appear in Quarn. This often follows repeated reconnections and may clear on its "
    "own; if it does not, contact support.";

// Returns false both when the given start has no record yet and when its record lacks the event,
// so it can be polled inside wait_until before the engine has started.
bool has_event(const FakeEngine& fake, int start, std::string_view event) {
    auto record = fake.start(start);
    return record && record->has_event(event);
}

// Takes the app lock for just this one call, so polling loops never hold it while they sleep
// between polls.
bool ready_now(EngineSession& session) {
    auto guard = session.app().lock();
    return sync::compute_ready(*guard);
}

// Puts a file into the staging folder the way the staging worker does: under
// a ".tmp" name first, then renamed.
void stage(const fs::path& staging, const std::string& rel, const std::string& content) {
    // Writing under the ".tmp" name and then renaming means the final name only ever appears with
    // the whole content in place.
    const fs::path target = staging / rel;
    fs::create_directories(target.parent_path());
    write_file(fs::path(target.string() + ".tmp"), content);
    fs::rename(target.string() + ".tmp", target);
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    // The search resumes one byte after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// ---- Readiness ------------------------------------------------------------------

TEST(EngineLive, ReadyOnlyOnceThisEngineWroteItsReadinessLine) {
    FakeEngine fake;
    // Delaying readiness by 600 ms gives the test time to see at least one not-ready poll before
    // the line appears.
    fake.set("READY_AFTER_MS", "600");
    EngineSession session;
    // Seeds the log with another engine's readiness line, so a check that read the whole file
    // instead of only this engine's output would report ready at once.
    write_file(session.paths().engine_stdout_log, "an earlier engine: received configuration\n");

    auto started = sync::init_daemon(session.app());
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started->ready);
    // init_daemon returns before the 600 ms delay ends, so it reports the connecting note rather
    // than ready.
    EXPECT_EQ(started->ready_note, "Connecting to Korvane Quarn\u2026");

    // Poll as the ticker does; every "ready" must follow this engine's line,
    // which is then in the log beside the earlier engine's. (The stand-in
    // records its "ready" event only after printing the line, so that record
    // may still be on its way.)
    int not_ready_polls = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const bool ready = ready_now(session);
            if (!ready) {
                ++not_ready_polls;
                return false;
            }
            // Two occurrences means the earlier engine's line plus this engine's own, so readiness
            // was not taken from the seeded line alone.
            EXPECT_EQ(occurrences(session.engine_stdout(), "received configuration"), 2u);
            return true;
        },
        20s, 20ms));
    EXPECT_TRUE(wait_until([&] { return has_event(fake, 1, "ready"); }));
    // At least one false poll shows readiness was not latched from the seeded line at start-up.
    EXPECT_GE(not_ready_polls, 1);
    EXPECT_EQ(occurrences(session.uploader_log(), "engine: handshake complete, accepting files"),
              1u);

    // The latch holds after the line has left the window of the log tail
    // (more engine output, appended as the engine appends)...
    {
        std::ofstream more(session.paths().engine_stdout_log, std::ios::app | std::ios::binary);
        // 70,000 bytes is more than 64 KiB (65,536), enough to push the readiness line out of the
        // tail that is read from stdout_offset.
        more << std::string(70'000, '.') << '\n';
    }
    {
        auto guard = session.app().lock();
        const auto tail =
            sync::read_log_since(session.paths().engine_stdout_log, guard->stdout_offset);
        ASSERT_TRUE(tail);
        // Confirms the line really is outside the window, so the compute_ready result below can
        // only come from the latch.
        EXPECT_EQ(tail->find("received configuration"), std::string::npos);
        EXPECT_TRUE(sync::compute_ready(*guard));
    }
    auto progress = sync::get_daemon_progress(session.app());
    EXPECT_TRUE(progress.ready);
    EXPECT_EQ(progress.ready_note, std::nullopt);

    // ...and drops as soon as the engine is gone.
    {
        auto guard = session.app().lock();
        // Kills the child directly under the lock, bypassing any stop path, to show readiness also
        // drops on an unexpected death.
        guard->engine_child->signal(SIGKILL);
    }
    ASSERT_TRUE(wait_until([&] { return !ready_now(session); }));
    progress = sync::get_daemon_progress(session.app());
    EXPECT_FALSE(progress.ready);
    EXPECT_EQ(progress.ready_note, "Connecting to Korvane Quarn\u2026");
}

TEST(EngineLive, FirstStartCrashesAndTheSecondIsHealthy) {
    FakeEngine fake;
    // Only start 1 gets these settings: it exits at once with status 3, and later starts run
    // normally.
    fake.set_for_start(1, "EXIT_AFTER_MS", "0");
    fake.set_for_start(1, "EXIT_STATUS", "3");
    EngineSession session;

    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return has_event(fake, 1, "exit 3"); }));
    // try_wait yields an outer success flag and an inner optional status; only a present status
    // means the child has exited and been reaped.
    ASSERT_TRUE(wait_until([&] {
        auto guard = session.app().lock();
        auto exited = guard->engine_child->try_wait();
        return exited && exited->has_value();
    }));
    EXPECT_FALSE(ready_now(session));
    EXPECT_FALSE(has_event(fake, 1, "ready"));

    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return ready_now(session); }));
    // Ready is the second start, whose record was written before it printed
    // its readiness line, and whose "ready" event follows that line.
    const auto second = fake.start(2);
    ASSERT_TRUE(second);
    // Ties readiness to the second start by comparing the session's engine pid with the pid
    // recorded for start 2.
    EXPECT_EQ(session.engine_pid(), second->pid);
    EXPECT_TRUE(wait_until([&] { return has_event(fake, 2, "ready"); }));
}

// ---- Engine errors -----------------------------------------------------------------

TEST(EngineLive, AnErrorMarkerStaysReportedAcrossPollsUntilTheEngineIsReplaced) {
    FakeEngine fake;
    // Only the first start prints the marker, so anything reported after the restart could only
    // come from stale scanning.
    fake.set_for_start(1, "STDERR", "ERROR connection closed: QuotaExceeded (limit 3)");
    EngineSession session;
    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return ready_now(session); }));

    // Repeated polls must each still report the error, so reading the stderr log must not consume
    // or forget the marker.
    for (int poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        EXPECT_EQ(sync::get_daemon_progress(session.app()).engine_error, kQuota);
    }

    // The next engine starts with a clean slate: scans begin where it began.
    auto restarted = sync::init_daemon(session.app());
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(restarted->engine_error, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return ready_now(session); }));
    EXPECT_EQ(sync::get_daemon_progress(session.app()).engine_error, std::nullopt);
    // The stderr log still holds the old marker, so the cleared error comes from where scanning
    // starts, not from a wiped file.
    EXPECT_THAT(session.engine_stderr(), HasSubstr("QuotaExceeded"));
}

TEST(EngineLive, AnErrorMarkerOutsideTheLast64KiBIsNoLongerSeen) {
    struct Case {
        const char* pad;
        bool seen;
    };
    // Each case pads the same marker by a different amount; the expectations put the cut-off
    // between 65,000 and 65,536 padding bytes.
    const Case cases[] = {{"65000", true}, {"65536", false}};
    FakeEngine fake;
    fake.set("STDERR", "tls: InvalidCertificate");
    EngineSession session;
    int start = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pad);
        // Each case triggers a fresh init_daemon, so case N runs on start N and scanning starts
        // clean each time, as the previous test shows.
        ++start;
        fake.set_for_start(start, "STDERR_PAD_BYTES", c.pad);
        ASSERT_TRUE(sync::init_daemon(session.app()));
        ASSERT_TRUE(wait_until([&] { return has_event(fake, start, "ready"); }));
        const auto error = sync::get_daemon_progress(session.app()).engine_error;
        EXPECT_EQ(error.has_value(), c.seen);
    }
}

// ---- Current file and rate ----------------------------------------------------------

TEST(EngineLive, ShowsTheFileTheEngineIsHandling) {
    FakeEngine fake;
    // A stalling engine announces the file but never consumes it, so the current file stays
    // observable while the test inspects it.
    fake.set("STALL", "1");
    EngineSession session;
    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return ready_now(session); }));

    stage(session.paths().staging, "run7/a/b.h5", "payload");
    ASSERT_TRUE(wait_until([&] { return has_event(fake, 1, "handling run7/a/b.h5"); }));
    const auto progress = sync::get_daemon_progress(session.app());
    // The staged file counts as queued while the engine holds it.
    EXPECT_EQ(progress.queued, 1u);
    EXPECT_EQ(progress.current_file, "run7/a/b.h5");
    EXPECT_TRUE(progress.ready);
    // A stalled engine keeps the file.
    EXPECT_TRUE(fs::exists(session.paths().staging / "run7/a/b.h5"));
    EXPECT_TRUE(fake.consumed().empty());
}

TEST(EngineLive, RateComesFromTheBytesTheEngineSends) {
    // 6 MB at 4 MB/s takes about 1.5 s, which yields many 100 ms samples, each covering more than
    // the 400 ms minimum span.
    constexpr std::uint64_t kRate = 4'000'000;
    constexpr std::size_t kSize = 6'000'000;
    FakeEngine fake;
    fake.set("BYTES_PER_SEC", std::to_string(kRate));
    EngineSession session([](AppConfig& config) {
        config.rate_read_every = 100ms;
        config.rate_window = 5s;
        config.rate_min_span = 400ms;
    });
    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return ready_now(session); }));
    const std::uint32_t pid = *session.engine_pid();
    // Reads the engine's socket byte counter before staging; the later comparison needs this
    // baseline.
    const auto before = netstat::bytes_sent(pid);
    ASSERT_TRUE(before) << "the engine's bytes sent cannot be read";

    const std::string content(kSize, 'x');
    stage(session.paths().staging, "big.bin", content);

    std::vector<std::uint64_t> rates;
    std::vector<std::uint64_t> shown;
    ASSERT_TRUE(wait_until(
        [&] {
            {
                auto guard = session.app().lock();
                // Sampling is called with the lock guard itself, not the state, and each poll must
                // succeed with the rate reported available.
                EXPECT_TRUE(sync::sample_upload_rate(guard));
                EXPECT_FALSE(guard->upload_rate_unavailable);
                const auto status = sync::toolbar_status(*guard, guard.config(), false,
                                                         std::chrono::steady_clock::now());
                if (status.upload_rate_bps) rates.push_back(*status.upload_rate_bps);
            }
            const auto progress = sync::get_daemon_progress(session.app());
            // Rates from get_daemon_progress are collected only while a file is queued, keeping
            // idle readings out of the shown list.
            if (progress.queued > 0 && progress.upload_rate_bps) {
                shown.push_back(*progress.upload_rate_bps);
            }
            // Polling stops once the engine has consumed the file; the rate samples gathered up to
            // then are what the checks below judge.
            return !fake.consumed().empty();
        },
        30s, 50ms));

    EXPECT_EQ(fake.consumed().front(),
              (testing::ConsumedFile{"big.bin", kSize, testing::sha256_hex(content)}));
    EXPECT_TRUE(wait_until([&] {
        const auto after = netstat::bytes_sent(pid);
        // Confirms at least the whole file's worth of bytes left through the engine's sockets, so
        // the measured rate reflects real traffic.
        return after && *after - *before >= kSize;
    }));

    ASSERT_FALSE(rates.empty());
    EXPECT_FALSE(shown.empty());
    // The engine streams at 4 MB/s; the window average may start a little
    // early or late, never by a factor of two.
    std::sort(rates.begin(), rates.end());
    // The median of the sorted samples ignores a few outliers taken at the start or end of the
    // transfer; it must lie between 2,000,000 and 8,000,000 B/s.
    const std::uint64_t median = rates[rates.size() / 2];
    EXPECT_GE(median, kRate / 2);
    EXPECT_LE(median, kRate * 2);
}

// ---- init_daemon --------------------------------------------------------------------

TEST(EngineLive, InitDaemonRefusesWhileAutoSyncSeedingOrRestartingAndLeavesTheEngine) {
    FakeEngine fake;
    EngineSession session;
    auto first = sync::init_daemon(session.app());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(wait_until([&] { return has_event(fake, 1, "ready"); }));
    const std::uint32_t pid = *session.engine_pid();

    struct Case {
        const char* name;
        // Each case's set function flips a single flag on the locked state, letting one loop run
        // all three refusals.
        std::function<void(InnerState&, bool)> set;
        ErrorKind kind;
        bool retryable;
        const char* message;
    };
    const Case cases[] = {
        {"auto sync", [](InnerState& s, bool on) { s.auto_sync_running = on; }, ErrorKind::Internal,
         false, "Auto-sync is running. Stop it before changing the destination."},
        {"seeding", [](InnerState& s, bool on) { s.is_seeding = on; }, ErrorKind::Internal, false,
         "Existing files are still being uploaded. Stop the sync before changing the "
         "destination."},
        {"restarting",
         [](InnerState& s, bool on) {
             s.restart_phase = on ? RestartPhase::Restarting : RestartPhase::Idle;
         },
         ErrorKind::Busy, true, "The upload service is restarting. Try again in a moment."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is reset before any assertion runs, so a failed case cannot leave the state
        // blocking the cases after it.
        c.set(*session.app().lock(), true);
        auto refused = sync::init_daemon(session.app());
        c.set(*session.app().lock(), false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().retryable, c.retryable);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_EQ(refused.error().hint, std::nullopt);
        EXPECT_EQ(refused.error().http_status, std::nullopt);
        // A refusal must leave the running engine, its pid and its daemon.conf untouched.
        EXPECT_EQ(session.engine_pid(), pid);
        EXPECT_TRUE(proc::is_alive(pid));
        EXPECT_TRUE(fs::exists(session.paths().config / "daemon.conf"));
    }
    // A single start and no SIGTERM prove that no refusal began a restart partway through.
    EXPECT_EQ(fake.starts().size(), 1u);
    EXPECT_FALSE(has_event(fake, 1, "sigterm"));
}

TEST(EngineLive, InitDaemonReplacesTheEngineAndReportsItNotReady) {
    FakeEngine fake;
    EngineSession session;
    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return ready_now(session); }));
    // Sets manual_pending to 2, which must carry into the progress returned after the restart.
    session.app().lock()->manual_pending = 2;

    auto second = sync::init_daemon(session.app());
    ASSERT_TRUE(second) << second.error();
    sync::DaemonProgress expected;
    expected.ready_note = "Connecting to Korvane Quarn\u2026";
    expected.manual_pending = 2;
    // Apart from the note and manual_pending, the returned progress must equal a
    // default-constructed DaemonProgress.
    EXPECT_EQ(*second, expected);
    EXPECT_TRUE(has_event(fake, 1, "sigterm"));
    ASSERT_TRUE(wait_until([&] { return fake.start(2).has_value(); }));
    auto guard = session.app().lock();
    EXPECT_EQ(guard->restart_phase, RestartPhase::Idle);
    EXPECT_FALSE(guard->engine_ready);
    // After the replacement, the phase is back to Idle and the child is start 2's process, not yet
    // ready.
    EXPECT_EQ(guard->engine_child->id(), fake.start(2)->pid);
}

// The exit handler moves the phase on while init_daemon stops the old engine
// (one that ignores SIGTERM, so the stop takes the whole grace).
void expect_handover_to_exit(RestartPhase set_by_exit) {
    FakeEngine fake;
    // The old engine ignores SIGTERM, so stopping it lasts the full 800 ms grace, leaving a wide
    // window for the exit thread.
    fake.set("ON_SIGTERM", "ignore");
    EngineSession session([](AppConfig& config) { config.engine_stop_grace = 800ms; });
    ASSERT_TRUE(sync::init_daemon(session.app()));
    ASSERT_TRUE(wait_until([&] { return has_event(fake, 1, "ready"); }));
    const std::uint32_t first = *session.engine_pid();

    std::atomic<bool> exit_began{false};
    // The thread polls every 1 ms for up to 10 s until init_daemon has set Restarting, then
    // overwrites the phase as an exiting application would.
    std::thread exit_handler([&] {
        wait_until(
            [&] {
                auto guard = session.app().lock();
                if (guard->restart_phase != RestartPhase::Restarting) return false;
                guard->restart_phase = set_by_exit;
                exit_began = true;
                return true;
            },
            10s, 1ms);
    });
    auto result = sync::init_daemon(session.app());
    // The join comes before any assertions, so the thread never outlives the session it captures
    // by reference.
    exit_handler.join();
    ASSERT_TRUE(exit_began);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::GuiShuttingDown);
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(result.error().message, "The application is closing.");
    auto guard = session.app().lock();
    // Whichever phase the exit handler set, init_daemon ends in Closed, with no child, no config
    // file and no daemon.conf left behind.
    EXPECT_EQ(guard->restart_phase, RestartPhase::Closed);
    EXPECT_FALSE(guard->engine_child);
    EXPECT_FALSE(guard->engine_config_file);
    EXPECT_FALSE(fs::exists(session.paths().config / "daemon.conf"));
    EXPECT_FALSE(proc::is_alive(first));
    // No engine was started after the exit began.
    EXPECT_EQ(fake.starts().size(), 1u);
}

TEST(EngineLive, InitDaemonAcknowledgesAnExitPendingByClosing) {
    expect_handover_to_exit(RestartPhase::ExitPending);
}

TEST(EngineLive, InitDaemonStartsNothingOnceClosed) {
    expect_handover_to_exit(RestartPhase::Closed);
}

TEST(EngineLive, InitDaemonReportsAFailedStart) {
    FakeEngine fake;
    // An empty program directory makes the spawn fail with ENOENT, and that text appears at the
    // end of the error message.
    testing::TempDir empty("korvane-programs");
    EngineSession session([&](AppConfig& config) { config.program_dir = empty.path(); });
    auto result = sync::init_daemon(session.app());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Internal);
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(result.error().message, "Failed to spawn " +
                                          (empty.path() / sync::kEngineAltName).string() +
                                          ": No such file or directory");
    // After a failed spawn the phase goes back to Idle, so a later init_daemon is not refused as
    // restarting.
    EXPECT_EQ(session.app().lock()->restart_phase, RestartPhase::Idle);
}

}  // namespace
}  // namespace korvane
