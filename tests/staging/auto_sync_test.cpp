// Automatic sync with the state machine running: seeding and its switch to
// `auto.conf`, engine crashes in either mode, the hand-over of the engine
// between commands, and the back-off for an engine that never gets ready.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>

#include "staging/staging_fixture.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace commands::sync;
using namespace testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Makes `count` files under `folder`, spread over the subfolders d0 to d3 and named sN, and
// returns them for the intactness check. With `size` 0 each file holds 30 + n % 50 bytes, so n = 5
// gives d1/s5 with 35 bytes. Every index that is not a multiple of 3 gets true as make_file's
// third argument, the flag the drop tests pass for a settled file. When `expected` is given, each
// key is the folder's own name plus the relative path, e.g. "instrument/d1/s5", mapped to the
// SHA-256 of the content.
std::vector<Original> seed_folder(const fs::path& folder, int count, std::size_t size = 0,
                                  Expected* expected = nullptr) {
    std::vector<Original> files;
    for (int n = 0; n < count; ++n) {
        // Index modulo 4 picks the subfolder, and the index itself keeps names unique, so no key
        // in `expected` repeats.
        const fs::path relative = fs::path("d" + std::to_string(n % 4)) / ("s" + std::to_string(n));
        const std::string content = content_for(n, size ? size : 30 + n % 50);
        files.push_back(make_file(folder / relative, content, n % 3 != 0));
        if (expected) {
            expected->emplace(folder.filename().string() + "/" + relative.string(),
                              sha256_hex(content));
        }
    }
    return files;
}

// Polls until the engine has recorded start `number`. The lambda stores each lookup, so the result
// is the recorded start, or nullopt once the timeout passes.
std::optional<EngineStart> wait_for_start(const FakeEngine& engine, int number,
                                          std::chrono::milliseconds timeout = 20s) {
    std::optional<EngineStart> found;
    wait_until([&] { return (found = engine.start(number)).has_value(); }, timeout);
    return found;
}

// False for a missing start or a start without a config path. Otherwise only the file name is
// compared, so "/x/y/auto.conf" matches "auto.conf".
bool started_on(const std::optional<EngineStart>& start, const char* file) {
    return start && start->config_path && fs::path(*start->config_path).filename() == file;
}

TEST(Seeding, UploadsTheFolderOnceThenSwitchesToAutoSyncOnIt) {
    TempDir data;
    StagingSession s;
    // The ticker is started for the switch from seeding to live Auto Sync, which this test waits
    // on below.
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());
    Expected expected;
    const fs::path folder = data.path() / "instrument";
    // 600 files of the default sizes, about two thirds of them flagged settled.
    const auto originals = seed_folder(folder, 600, 0, &expected);

    auto started = start_sync_with_seed(s.app(), folder.string());
    ASSERT_TRUE(started) << started.error();
    // The command answers while seeding is still under way, and the count in the message is the
    // number of files found.
    EXPECT_EQ(*started,
              (SyncStatus{.running = true, .message = "Seeding 600 existing file(s)\u2026"}));
    // Both totals are already set when the command returns, before any file has been processed.
    s.with_state([](InnerState& st) {
        EXPECT_TRUE(st.is_seeding);
        EXPECT_EQ(st.seed_total, 600u);
        EXPECT_EQ(st.files_total, 600u);
    });

    // Seeding 600 files may take a while, hence the 60 s bound.
    ASSERT_TRUE(wait_until(
        [&] { return s.with_state([](InnerState& st) { return st.auto_sync_running; }); }, 60s));
    // Start 1 is the engine the session began with, so start 2 must be the live engine on
    // auto.conf.
    const auto second = wait_for_start(s.engine(), 2);
    ASSERT_TRUE(started_on(second, "auto.conf"));
    EXPECT_THAT(*second->config, HasSubstr("path = \"" + folder.string() + "\""));
    // The live engine must leave the user's files in place, which expect_originals_intact also
    // checks below.
    EXPECT_THAT(*second->config, HasSubstr("delete_after_upload = false"));
    EXPECT_THAT(*second->config, HasSubstr("confirmation_delay = \"5s\""));

    // The seeding engine got every file once under the folder's name; the
    // live engine then watches the folder itself.
    EXPECT_EQ(consumed_under(s.engine(), "instrument/"), expected);
    expect_originals_intact(originals);
    // Every seeding field is reset once the switch is done.
    s.with_state([](InnerState& st) {
        EXPECT_FALSE(st.is_seeding);
        EXPECT_EQ(st.seed_total, 0u);
        EXPECT_EQ(st.seed_cancel, nullptr);
        EXPECT_EQ(st.seed_folder, std::nullopt);
    });
    const std::string log = s.log();
    EXPECT_THAT(log,
                HasSubstr("start_sync_with_seed: 600 file(s) to stage from " + folder.string()));
    EXPECT_THAT(log, HasSubstr("seeding\u2192autosync: all staged files processed; starting live "
                               "auto-sync"));
    EXPECT_THAT(log, HasSubstr("seeding\u2192autosync: transition complete"));
}

TEST(Seeding, FolderWithoutFilesStartsAutoSyncAtOnce) {
    TempDir data;
    StagingSession s;
    ASSERT_TRUE(s.engine_ready());
    // A name beginning with "." is not counted, so this folder has nothing to seed and the command
    // starts the live engine itself, with no ticker running.
    make_file(data.path() / "empty" / ".hidden", "h", true);
    auto started = start_sync_with_seed(s.app(), (data.path() / "empty").string());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->message, "Auto-sync started (no existing files found)");
    EXPECT_TRUE(started_on(wait_for_start(s.engine(), 2), "auto.conf"));
    EXPECT_TRUE(s.log_has("start_sync_with_seed: no files found, starting auto-sync directly"));

    // A second start while sync runs succeeds rather than failing; the message is the only sign.
    auto again = start_sync_with_seed(s.app(), (data.path() / "empty").string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "Already running");
}

TEST(Seeding, RefusalsComeBeforeAnythingChanges) {
    TempDir data;
    // Three files of 4000 bytes each; only index 0 lacks the settled flag.
    seed_folder(data.path() / "big", 3, 4000);
    // Free space reads as the staging reserve plus 100, leaving 100 bytes usable for copies.
    StagingSession s([](AppConfig& config) { config.free_bytes_override = kStagingReserve + 100; });
    // The first engine never reports ready, which the Busy refusal below relies on.
    s.engine().set_for_start(1, "READY_AFTER_MS", "never");

    // No engine has been started yet, so the first refusal is about the engine's folder not being
    // set.
    auto no_engine = start_sync_with_seed(s.app(), (data.path() / "big").string());
    ASSERT_FALSE(no_engine);
    EXPECT_EQ(no_engine.error(), ToolError::from_text("Daemon dir not set"));

    // Starts the engine through the state directly. Because it never gets ready, the next call is
    // refused as Busy and marked retryable.
    s.with_state([&](InnerState& st) { ASSERT_TRUE(start_daemon_inner(st, s.app().config())); });
    auto not_ready = start_sync_with_seed(s.app(), (data.path() / "big").string());
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error(), ToolError(ErrorKind::Busy, "Connecting to Korvane Quarn\u2026"));
    EXPECT_TRUE(not_ready.error().retryable);

    // A healthy engine for the rest (the stand-in numbers a start once it
    // has recorded it).
    ASSERT_TRUE(wait_for_start(s.engine(), 1));
    // stop_sync replaces the unready engine with start 2, which has no override and so gets ready.
    ASSERT_TRUE(stop_sync(s.app()));
    ASSERT_TRUE(s.engine_ready());
    // Two files left in the staging folder make the command refuse, and the refusal names their
    // count.
    for (const char* name : {"a", "b"})
        write_file(s.staging() / name, "waiting");
    auto waiting = start_sync_with_seed(s.app(), (data.path() / "big").string());
    ASSERT_FALSE(waiting);
    EXPECT_EQ(
        waiting.error().message,
        "2 files are still uploading. Wait for the queue to empty before starting Auto Sync.");
    // The engine takes those files first, so the next refusal concerns the pending count alone.
    ASSERT_TRUE(wait_until([&] { return count_files_recursive(s.staging()) == 0; }, 10s));

    // One pending manual file is enough to refuse. start_sync uses the singular wording, and the
    // count is put back to 0 afterwards.
    s.with_state([](InnerState& st) { st.manual_pending = 1; });
    auto pending = start_sync(s.app(), (data.path() / "big").string());
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message,
              "1 file is still being prepared for upload. Wait for the manual upload to finish "
              "before starting Auto Sync.");
    s.with_state([](InnerState& st) { st.manual_pending = 0; });

    // Of three 4000-byte files, the two settled ones are linked: 4.0 kB is
    // needed, and 100 bytes are usable.
    auto too_big = start_sync_with_seed(s.app(), (data.path() / "big").string());
    // Of the three files only index 0 is copied, because the settled ones are linked. That gives
    // 4000 bytes, shown as 4.0 kB, against 100 usable, so the run is refused before anything is
    // staged.
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, ErrorKind::QuotaExceeded);
    EXPECT_THAT(too_big.error().message,
                HasSubstr("it needs 4.0 kB, but only 100 bytes is usable"));

    // With a restart under way, both commands refuse at once with the same error.
    s.with_state([](InnerState& st) { st.restart_phase = RestartPhase::Restarting; });
    // Both commands take the same arguments, so one loop calls each of them through a function
    // pointer.
    for (auto* command : {&start_sync, &start_sync_with_seed}) {
        auto busy = (*command)(s.app(), (data.path() / "big").string());
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), engine_restarting());
    }
    s.with_state([](InnerState& st) {
        st.restart_phase = RestartPhase::Idle;
        EXPECT_FALSE(st.is_seeding);
        EXPECT_FALSE(st.auto_sync_running);
    });
    // Two starts: the never-ready first engine and the one stop_sync began.
    EXPECT_EQ(s.engine().starts().size(), 2u) << "no refusal touched the engine";
}

// The engine dying during seeding ends the run, restarts the manual-mode
// engine in the same step, and the files already staged are still uploaded,
// each once; the orphaned worker never switches anything to Auto Sync.
TEST(Seeding, EngineCrashEndsTheRunAndTheFilesStillArriveOnce) {
    TempDir data;
    // Two files per batch, so the worker is still at work when the engine dies.
    StagingSession s([](AppConfig& config) { config.staging.budget = 250; });
    // The seeding engine exits with status 3 after taking three files, while later batches are
    // still being staged.
    s.engine().set_for_start(1, "EXIT_AFTER_FILES", "3");
    s.engine().set_for_start(1, "EXIT_STATUS", "3");
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());
    Expected expected;
    const fs::path folder = data.path() / "seed";
    // 12 files of 100 bytes; with a budget of 250, two fit in each batch.
    const auto originals = seed_folder(folder, 12, 100, &expected);

    ASSERT_TRUE(start_sync_with_seed(s.app(), folder.string()));
    ASSERT_TRUE(wait_until(
        [&] {
            // The log line carries the 12-file total. The manual-mode engine is started in the
            // same step that notices the crash.
            return s.log_has("seeding: daemon crashed mid-seed (had 12 files); restarted daemon");
        },
        20s))
        << s.log();
    // Start 2 runs on daemon.conf, the manual-mode configuration, not auto.conf.
    EXPECT_TRUE(started_on(wait_for_start(s.engine(), 2), "daemon.conf"));
    // All 12 files must still reach an engine, counting what the crashed one took.
    ASSERT_TRUE(wait_until([&] { return s.engine().consumed().size() >= expected.size(); }, 20s));
    // The seeding worker must end on its own after its run was ended under it.
    ASSERT_TRUE(s.workers_finished());
    std::this_thread::sleep_for(100ms);  // a few more ticks

    EXPECT_EQ(consumed_under(s.engine()), expected);
    expect_originals_intact(originals);
    s.with_state([](InnerState& st) {
        EXPECT_FALSE(st.is_seeding);
        EXPECT_FALSE(st.auto_sync_running);
        EXPECT_FALSE(st.seed_all_staged) << "the orphaned worker marked nothing";
    });
    // A third start would mean something switched to auto.conf after the crash.
    EXPECT_EQ(s.engine().starts().size(), 2u) << "no switch to auto.conf";
}

// The live engine dying ends Auto Sync: the manual-mode engine comes back and
// the page is told that Auto Sync stopped, and why.
TEST(AutoSync, EngineCrashStopsAutoSyncAndSaysSo) {
    TempDir data;
    StagingSession s;
    // Only the live engine, start 2, is set to exit with status 3 after 200 ms.
    s.engine().set_for_start(2, "EXIT_AFTER_MS", "200");
    s.engine().set_for_start(2, "EXIT_STATUS", "3");
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());
    // The folder is empty, so start_sync has nothing to seed and starts live Auto Sync directly.
    fs::create_directories(data.path() / "live");

    auto started = start_sync(s.app(), (data.path() / "live").string());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (SyncStatus{.running = true, .message = "Auto-sync started"}));
    ASSERT_TRUE(started_on(wait_for_start(s.engine(), 2), "auto.conf"));

    // After the crash, start 3 is the manual-mode engine on daemon.conf.
    ASSERT_TRUE(started_on(wait_for_start(s.engine(), 3), "daemon.conf"));
    // The notice may follow the restart, so it is waited on separately.
    ASSERT_TRUE(wait_until(
        [&] { return s.with_state([](InnerState& st) { return st.staging_error.has_value(); }); },
        5s));
    s.with_state([](InnerState& st) {
        EXPECT_FALSE(st.auto_sync_running);
        EXPECT_EQ(st.staging_error,
                  "Auto Sync stopped because the upload service ended unexpectedly (exit status "
                  "3). Start Auto Sync again to keep the folder in sync.");
    });
    // The live configuration file is gone once Auto Sync stops this way.
    EXPECT_FALSE(fs::exists(s.session().paths().config / "auto.conf"));

    // Starting Auto Sync again clears the notice.
    ASSERT_TRUE(s.engine_ready());
    ASSERT_TRUE(start_sync(s.app(), (data.path() / "live").string()));
    s.with_state([](InnerState& st) { EXPECT_EQ(st.staging_error, std::nullopt); });
}

// A seeding run stopped while its worker sleeps, and a new run started before
// that worker wakes: the old worker's cancellation must not end the new run.
TEST(Seeding, StaleWorkerCannotEndANewerRun) {
    TempDir data;
    StagingSession s([](AppConfig& config) {
        config.staging.budget = 1000;  // two 400-byte files per batch
        config.staging.poll_interval = 3'000ms;
    });
    // The first engine stalls, so the first batch stays in the staging folder until the engine is
    // replaced.
    s.engine().set_for_start(1, "STALL", "1");
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());
    Expected first;
    Expected second;
    // Five files of 400 bytes; with a budget of 1000, two fit in each batch.
    const auto old_files = seed_folder(data.path() / "first", 5, 400, &first);
    // Three batches, each after a look 3 s apart: the old worker wakes while
    // this run still seeds.
    const auto new_files = seed_folder(data.path() / "second", 6, 400, &second);

    ASSERT_TRUE(start_sync_with_seed(s.app(), (data.path() / "first").string()));
    // The first batch of two is staged, and the worker then waits 3 s before its next look.
    ASSERT_TRUE(wait_until([&] { return count_files_recursive(s.staging()) == 2; }, 10s));

    // Stopping replaces the stalled engine, and the new one takes the two staged files.
    auto stopped = stop_sync(s.app());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped,
              (SyncStatus{.running = false, .message = "Auto-sync stopped; daemon restarted"}));
    ASSERT_TRUE(wait_until([&] { return count_files_recursive(s.staging()) == 0; }, 10s));
    ASSERT_TRUE(s.engine_ready());
    // The second run starts while the first worker is still asleep.
    auto reseeded = start_sync_with_seed(s.app(), (data.path() / "second").string());
    ASSERT_TRUE(reseeded) << reseeded.error();
    // The old worker wakes, finds its run cancelled and ends.
    ASSERT_TRUE(wait_until([&] { return s.log_has("staging worker: cancelled"); }, 10s));
    const std::string log = s.log();
    // The new run's line must come first. A missing line gives npos, the largest value, which also
    // fails the check.
    ASSERT_LT(log.find("start_sync_with_seed: 6 file(s) to stage"),
              log.find("staging worker: cancelled"))
        << "the old worker woke before the new run began; the test proves nothing";

    // The old worker's cancellation left the new run seeding.
    s.with_state([](InnerState& st) { EXPECT_TRUE(st.is_seeding); });
    // Start 3 is the new run's live engine, watching the second folder.
    ASSERT_TRUE(wait_until([&] { return started_on(s.engine().start(3), "auto.conf"); }, 30s))
        << "the new run never switched to Auto Sync";
    EXPECT_THAT(*s.engine().start(3)->config, HasSubstr((data.path() / "second").string()));
    EXPECT_EQ(consumed_under(s.engine(), "second/"), second);
    // The first run's two staged files went to the manual-mode engine once;
    // the rest were never staged.
    EXPECT_EQ(consumed_under(s.engine(), "first/").size(), 2u);
    for (const auto& [path, sum] : consumed_under(s.engine(), "first/")) {
        // Each of the two is a real file of the first folder.
        EXPECT_EQ(first.count(path), 1u) << path;
    }
    expect_originals_intact(old_files);
    expect_originals_intact(new_files);
}

// stop_sync during a start_sync that is still stopping the old engine waits
// for the hand-over and then goes on.
TEST(StopSync, WaitsForARestartInProgress) {
    TempDir data;
    fs::create_directories(data.path() / "live");
    StagingSession s;
    // The first engine answers SIGTERM only after 600 ms, so the hand-over takes at least that
    // long.
    s.engine().set_for_start(1, "ON_SIGTERM", "late");
    s.engine().set_for_start(1, "SIGTERM_DELAY_MS", "600");
    ASSERT_TRUE(s.engine_ready());

    // start_sync runs on its own thread, since it blocks while the old engine stops.
    auto starting = std::async(
        std::launch::async, [&] { return start_sync(s.app(), (data.path() / "live").string()); });
    // Restarting marks that start_sync has begun replacing the engine.
    ASSERT_TRUE(wait_until(
        [&] {
            return s.with_state(
                [](InnerState& st) { return st.restart_phase == RestartPhase::Restarting; });
        },
        5s));
    const auto before = std::chrono::steady_clock::now();
    auto stopped = stop_sync(s.app());
    const auto waited = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->message, "Auto-sync stopped; daemon restarted");
    // The bound is 300 ms, not 600, because part of the delay passed before the stop was called.
    EXPECT_GE(waited, 300ms) << "it went on while the engine was being replaced";
    // The start that was under way still succeeds.
    ASSERT_TRUE(starting.get());

    // The engine that runs now is the manual-mode one stop_sync started.
    s.with_state([](InnerState& st) {
        // The engine now running is the one stop_sync started last, so it uses daemon.conf and the
        // phase is back to Idle.
        ASSERT_TRUE(st.engine_config_file);
        EXPECT_EQ(st.engine_config_file->filename(), "daemon.conf");
        EXPECT_FALSE(st.auto_sync_running);
        EXPECT_EQ(st.restart_phase, RestartPhase::Idle);
    });
}

TEST(StopSync, AnswersBusyOrClosingWhenTheEngineCannotBeHandedOver) {
    // restart_wait bounds how long stop_sync waits for a restart to end.
    StagingSession s([](AppConfig& config) { config.restart_wait = 300ms; });
    ASSERT_TRUE(s.engine_ready());

    // The phase is never cleared here, so stop_sync waits the full 300 ms and then gives up with a
    // retryable Busy error.
    s.with_state([](InnerState& st) { st.restart_phase = RestartPhase::Restarting; });
    const auto before = std::chrono::steady_clock::now();
    auto busy = stop_sync(s.app());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), engine_restarting());
    EXPECT_EQ(busy.error().kind, ErrorKind::Busy);
    EXPECT_TRUE(busy.error().retryable);

    // During exit the answer is immediate and not retryable, for either phase.
    for (auto phase : {RestartPhase::ExitPending, RestartPhase::Closed}) {
        s.with_state([&](InnerState& st) { st.restart_phase = phase; });
        auto closing = stop_sync(s.app());
        ASSERT_FALSE(closing);
        EXPECT_EQ(closing.error(), app_exiting());
        EXPECT_EQ(closing.error().message, "The application is closing.");
        EXPECT_FALSE(closing.error().retryable);
    }
    // No answer started an engine; only the session's first start exists.
    EXPECT_EQ(s.engine().starts().size(), 1u);
}

TEST(StopSync, ExitDuringTheStopClosesAndStartsNothing) {
    StagingSession s;
    // Answering SIGTERM 400 ms late keeps stop_sync inside its restart long enough for the exit to
    // be marked.
    s.engine().set_for_start(1, "ON_SIGTERM", "late");
    s.engine().set_for_start(1, "SIGTERM_DELAY_MS", "400");
    ASSERT_TRUE(s.engine_ready());
    auto stopping = std::async(std::launch::async, [&] { return stop_sync(s.app()); });
    ASSERT_TRUE(wait_until(
        [&] {
            return s.with_state(
                [](InnerState& st) { return st.restart_phase == RestartPhase::Restarting; });
        },
        5s));
    // Marking the exit while the old engine stops makes the stop end with app_exiting.
    s.with_state([](InnerState& st) { st.restart_phase = RestartPhase::ExitPending; });
    auto stopped = stopping.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), app_exiting());
    // The stop closes the phase and leaves no engine child behind.
    s.with_state([](InnerState& st) {
        EXPECT_EQ(st.restart_phase, RestartPhase::Closed);
        EXPECT_FALSE(st.engine_child);
    });
    EXPECT_EQ(s.engine().starts().size(), 1u);
}

// Takes the modification time of the engine's start-N.json record as the time of start N. If stat
// fails, the failure is reported and the zeroed stat gives the clock's epoch.
std::chrono::system_clock::time_point start_time(const FakeEngine& engine, int number) {
    struct stat info {};
    const fs::path file = engine.state_dir() / ("start-" + std::to_string(number) + ".json");
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    // Seconds and nanoseconds are added, then cast to system_clock's own tick length.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Counts matches of `line` in `text`. The search resumes one character past each match, so
// overlapping matches count too: "aa" occurs 3 times in "aaaa".
std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// An engine that exits before it is ready at every start is restarted at once
// the first time, then after a doubling delay up to the cap; one that gets
// ready resets the count.
TEST(Restart, EngineThatNeverGetsReadyIsBackedOffAndReadinessResetsIt) {
    StagingSession s([](AppConfig& config) {
        // With base 500 ms and cap 1.2 s, streak 2 waits 0.5 s and streak 3 waits 1 s. Streak 4's
        // doubled 2 s is capped at 1.2 s.
        config.restart_backoff_base = 500ms;
        config.restart_backoff_cap = 1'200ms;
    });
    // Start 7 is left out, so it is the start that gets ready; starts 8 to 12 fail again for the
    // second series.
    for (int start : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12}) {
        s.engine().set_for_start(start, "READY_AFTER_MS", "never");
        s.engine().set_for_start(start, "EXIT_AFTER_MS", "0");
        s.engine().set_for_start(start, "EXIT_STATUS", "1");
    }
    // An immediate restart happens within the step that finds the exit, so no
    // one can see the state without an engine after a single early exit.
    std::atomic<bool> waited_after_one{false};
    // Polls every millisecond for any moment where the streak is 1 and no engine child exists.
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            s.with_state([&](InnerState& st) {
                if (st.early_exit_streak == 1 && !st.engine_child) waited_after_one = true;
            });
            std::this_thread::sleep_for(1ms);
        }
    });
    s.start_ticker();
    // Starts 1 to 6 each exit early, and the waits before start 7 add up to 0.5 + 1 + 3 × 1.2 =
    // 5.1 s.
    ASSERT_TRUE(wait_for_start(s.engine(), 7, 30s)) << s.log();
    ASSERT_TRUE(s.engine_ready());  // start 7 is healthy

    const auto gap = [&](int a, int b) {
        return start_time(s.engine(), b) - start_time(s.engine(), a);
    };
    // The gap from start 1 to start 2 has no lower bound, because that restart is immediate.
    EXPECT_GE(gap(2, 3), 500ms);
    EXPECT_GE(gap(3, 4), 1'000ms);
    EXPECT_GE(gap(4, 5), 1'200ms);
    EXPECT_GE(gap(5, 6), 1'200ms);
    EXPECT_GE(gap(6, 7), 1'200ms);
    std::string log = s.log();
    for (const auto& [times, delay] : std::vector<std::pair<int, const char*>>{
             {2, "0.5s"}, {3, "1s"}, {4, "1.2s"}, {5, "1.2s"}, {6, "1.2s"}}) {
        EXPECT_EQ(occurrences(log, "daemon: the engine exited before it was ready " +
                                       std::to_string(times) + " times in a row; next start in " +
                                       delay + "\n"),
                  1u)
            << times;
    }
    // A streak of 1 is restarted at once and never logged.
    EXPECT_EQ(occurrences(log, "ready 1 times in a row"), 0u);
    EXPECT_TRUE(wait_until(
        [&] { return s.with_state([](InnerState& st) { return st.early_exit_streak == 0; }); }, 2s))
        << "readiness resets the count";

    // Start 7 crashes after being ready: the count starts again, so start 8
    // follows at once, and so does start 9 after start 8's early exit.
    s.with_state([](InnerState& st) { st.engine_child->signal(SIGKILL); });
    // Start 7 exits after being ready, so start 8 follows at once. Start 8's early exit is streak
    // 1, immediate again. Start 9's exit makes streak 2, so start 10 waits 0.5 s.
    ASSERT_TRUE(wait_for_start(s.engine(), 10, 15s));
    EXPECT_GE(gap(9, 10), 500ms);
    watcher.request_stop();
    log = s.log();
    // The 0.5 s line now appears twice, once in each series.
    EXPECT_EQ(occurrences(log, "ready 2 times in a row; next start in 0.5s"), 2u) << log;
    // The streak never reaches 7, because start 7 reset it.
    EXPECT_EQ(occurrences(log, "ready 7 times in a row"), 0u);
    EXPECT_FALSE(waited_after_one) << "the first restart after an exit is immediate";
}

TEST(Restart, StartsAnEngineAfterIdleAndLogsARepeatedFailureOnce) {
    TempDir empty;
    // An empty program folder makes every start fail to spawn the engine.
    StagingSession s([&](AppConfig& config) { config.program_dir = empty.path(); });
    s.start_ticker();
    ASSERT_TRUE(wait_until([&] { return s.log_has("daemon: restart after idle failed: "); }, 5s));
    // The ticks in this pause fail the same way and must not log again.
    std::this_thread::sleep_for(200ms);  // ten more failing ticks
    const std::string log = s.log();
    const std::string line = "daemon: restart after idle failed: Failed to spawn " +
                             (empty.path() / "korvane_sync-x86_64-apple-darwin").string();
    // The first and last positions agree only when the line appears once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST(Ticker, FailingStepIsLoggedOnceAndTheLockIsTakenOver) {
    StagingSession s;
    std::optional<std::string> last;
    // The step throws while holding the state lock, so the lock is released during unwinding.
    const auto failing = [](const AppState& app) {
        auto guard = app.lock();
        throw std::runtime_error("boom");
    };
    // Stderr is captured to check what is printed when the lock is taken over.
    StderrCapture stderr_text;
    // Two failures in a row with the same text log only once; `last` keeps the text already
    // logged.
    run_ticker_step(s.app(), failing, last);
    run_ticker_step(s.app(), failing, last);
    { auto guard = s.app().lock(); }
    // A normal step in between resets `last`, so the next failure is logged again.
    run_ticker_step(
        s.app(), [](const AppState&) {}, last);
    run_ticker_step(s.app(), failing, last);
    // An int payload is logged with the fixed non-string text.
    run_ticker_step(
        s.app(), [](const AppState&) { throw 42; }, last);

    const std::string log = s.log();
    const std::string line = "ticker: a step panicked; stepping continues: boom\n";
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    // "boom" is logged twice: before and after the normal step.
    EXPECT_EQ(count, 2u) << "once, then again after a normal step\n" << log;
    EXPECT_THAT(log, HasSubstr("ticker: a step panicked; stepping continues: panicked with a "
                               "non-string payload"));
    EXPECT_THAT(stderr_text.text(), HasSubstr(state::kPoisonedLine));
}

TEST(Ticker, PanicMessageTakesTheTextOfTheFailure) {
    // Throws the value and hands the caught exception to panic_message.
    const auto of = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return panic_message(std::current_exception());
        }
    };
    EXPECT_EQ(of(std::runtime_error("what happened")), "what happened");
    EXPECT_EQ(of(std::string("a string")), "a string");
    // A string literal is thrown as a const char*, and its text is used as well.
    EXPECT_EQ(of("a literal"), "a literal");
    EXPECT_EQ(of(7), "panicked with a non-string payload");
    // A null exception pointer gives the same fixed text as an int.
    EXPECT_EQ(panic_message(nullptr), "panicked with a non-string payload");
}

}  // namespace
}  // namespace korvane
