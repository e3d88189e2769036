// Log tails, readiness notes, engine errors, the current file, the upload
// rate and the progress record, on prepared files and states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "commands/sync.h"
#include "commands/sync/engine.h"
#include "commands/sync/progress.h"
#include "commands/sync/staging.h"
#include "support/fake_engine.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace sync = commands::sync;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// These are expected engine-error texts. EXPECT_EQ compares whole strings, so they must match the
// messages sync returns character for character.
constexpr const char* kQuota =
    "Korvane Quarn refused the connection because a service limit was reached. Uploaded files "
    "will not appear in Quarn. This often follows repeated reconnections and may clear on its "
    "own; if it does not, contact support.";
constexpr const char* kCertificate =
    "The secure connection to Korvane Quarn could not be verified. Uploads will fail. If this "
    "machine is on a network that inspects traffic, its certificate may need to be trusted.";
constexpr const char* kCredentials =
    "The API key was rejected. Check it in the Configuration panel \u2014 it may have been "
    "revoked or regenerated in the web app.";

// A child that does nothing, standing in for the engine's process handle.
proc::Child idle_child() {
    auto child = proc::Child::spawn("/bin/sleep", {"60"});
    // A failed spawn throws, so the test fails at once rather than going on without a child.
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

void stop(proc::Child& child) {
    // The child is killed and then waited for, so it is reaped and not left behind as a zombie.
    child.signal(SIGKILL);
    [[maybe_unused]] auto ignored = child.wait();
}

// ---- read_log_since -------------------------------------------------------------

TEST(LogTail, ReadsOnlyWhatWasWrittenSinceTheOffsetWithinTheWindow) {
    TempDir dir;
    const fs::path log = dir.path() / "engine.stdout.log";
    std::string big;
    // The numbered lines give more than 100 KiB of non-repeating text, so a slice taken from the
    // wrong position of the 64 KiB window would not compare equal by chance.
    for (int i = 0; big.size() < 100 * 1024; ++i)
        big += "line " + std::to_string(i) + "\n";

    struct Case {
        const char* name;
        std::string content;
        std::uint64_t offset;
        std::string expected;
    };
    // The result starts at the later of the offset and size − 65,536. For the big file, offset 0
    // therefore yields only its last 65,536 bytes, while an offset 1000 bytes from the end yields
    // those 1000 bytes. An offset at or past the end yields an empty string, even when the file
    // has shrunk. Each invalid byte becomes one U+FFFD.
    const Case cases[] = {
        {"everything", "abc\ndef\n", 0, "abc\ndef\n"},
        {"from the offset", "abc\ndef\n", 4, "def\n"},
        {"offset at the end", "abc\n", 4, ""},
        {"file shrank below the offset", "abc\n", 10, ""},
        {"last 64 KiB of a larger file", big, 0, big.substr(big.size() - 65'536)},
        {"offset inside the window", big, big.size() - 1000, big.substr(big.size() - 1000)},
        {"exactly 64 KiB", big.substr(0, 65'536), 0, big.substr(0, 65'536)},
        {"invalid UTF-8 replaced", "ok \xff\xfe end", 0, "ok \uFFFD\uFFFD end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(log, c.content);
        EXPECT_EQ(sync::read_log_since(log, c.offset), c.expected);
    }
    // A missing file gives nullopt, unlike an existing file with nothing new, which gives an empty
    // string.
    EXPECT_EQ(sync::read_log_since(dir.path() / "missing.log", 0), std::nullopt);
}

// ---- Markers ----------------------------------------------------------------------

TEST(EngineErrors, EachMarkerGivesItsMessageInTableOrder) {
    struct Case {
        const char* text;
        std::optional<std::string> message;
    };
    // Markers are matched case-sensitively. When a text holds several, the table order decides,
    // not the position in the text. "InvalidCertificate first, then QuotaExceeded" gives the quota
    // message, and the SessionTakenOver entry at index 0 beats quota.
    const Case cases[] = {
        {"2024 ERROR QuotaExceeded: too many sessions\n", kQuota},
        {"tls: InvalidCertificate(UnknownIssuer)\n", kCertificate},
        {"WARN failed to fetch credentials: 401\n", kCredentials},
        {"InvalidCertificate first, then QuotaExceeded\n", kQuota},
        {"SessionTakenOver and QuotaExceeded\n", std::string(sync::kEngineErrors[0].message)},
        {"quotaexceeded in lower case is not the marker\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sync::engine_error_in(c.text), c.message);
    }
    const std::string taken_over(sync::kEngineErrors[0].message);
    EXPECT_THAT(taken_over, ::testing::HasSubstr("will not appear in Quarn"));
    EXPECT_THAT(taken_over, ::testing::HasSubstr("another copy of the uploader"));
    EXPECT_THAT(taken_over, ::testing::HasSubstr("another instrument"));
}

TEST(EngineErrors, ReadFromTheEnginesOwnPartOfTheLog) {
    TempDir dir;
    InnerState state;
    // Without session paths there is no log to read.
    EXPECT_EQ(sync::engine_error_for(state), std::nullopt);  // no session

    state.session_paths = SessionPaths{.session_dir = dir.path(),
                                       .staging = dir.path() / "staging",
                                       .stubs = dir.path() / "stubs",
                                       .config = dir.path() / "config",
                                       .engine_stdout_log = dir.path() / "out.log",
                                       .engine_stderr_log = dir.path() / "err.log"};
    // The paths are set but err.log does not exist yet, which still gives nullopt.
    EXPECT_EQ(sync::engine_error_for(state), std::nullopt);  // no log yet
    const std::string earlier = "an earlier engine: QuotaExceeded\n";
    write_file(dir.path() / "err.log", earlier + "this engine: failed to fetch credentials\n");
    // stderr_offset marks where the current engine's part of the shared stderr log begins. With it
    // set past the earlier line, only the credentials marker is seen. Back at 0, both markers are
    // seen, and quota wins by table order.
    state.stderr_offset = earlier.size();
    EXPECT_EQ(sync::engine_error_for(state), kCredentials);
    state.stderr_offset = 0;
    EXPECT_EQ(sync::engine_error_for(state), kQuota);
}

TEST(CurrentFile, TheLastMarkerWinsTrimmedToItsLine) {
    struct Case {
        const char* text;
        std::optional<std::string> file;
    };
    // The last marker wins even when it has nothing after it: "x.h5" is not used as a fallback.
    // Trailing spaces, \r and a no-break space are trimmed, but spaces inside the name are kept. A
    // line with no line feed still counts.
    const Case cases[] = {
        {"handling file: a.h5\nhandling file: b.h5\n", "b.h5"},
        {"handling file:   run7/c d.h5  \r\nother line\n", "run7/c d.h5"},
        {"handling file: x.h5\nhandling file: ", std::nullopt},
        {"handling file:    \n", std::nullopt},
        {"no marker here\n", std::nullopt},
        {"handling file: last line without end", "last line without end"},
        {"handling file: é.h5\u00a0\n", "é.h5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sync::current_file_in(c.text), c.file);
    }
}

// ---- Readiness note -----------------------------------------------------------------

TEST(ReadinessNote, FollowsTheTimeSinceTheStart) {
    const Instant started = std::chrono::steady_clock::now();
    InnerState state;
    // Without engine_started_at, a not-ready state reports the engine as not running. A ready
    // state never has a note.
    EXPECT_EQ(sync::readiness_note(state, false, started), "Upload service is not running.");
    EXPECT_EQ(sync::readiness_note(state, true, started), std::nullopt);

    state.engine_started_at = started;
    // The 90 s limit is inclusive: at exactly 90 s the note still says connecting, and one
    // nanosecond later it switches to the not-connected note.
    const struct {
        std::chrono::nanoseconds since;
        const char* note;
    } cases[] = {
        {0s, "Connecting to Korvane Quarn\u2026"},  {89s, "Connecting to Korvane Quarn\u2026"},
        {90s, "Connecting to Korvane Quarn\u2026"}, {90s + 1ns, sync::kNoteNotConnected},
        {3600s, sync::kNoteNotConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since.count());
        EXPECT_EQ(sync::readiness_note(state, false, started + c.since), c.note);
        EXPECT_EQ(sync::readiness_note(state, true, started + c.since), std::nullopt);
    }
    EXPECT_TRUE(std::string(sync::kNoteNotConnected)
                    .starts_with("The upload engine has not connected to Korvane Quarn."));
}

// ---- Upload rate ------------------------------------------------------------------------

TEST(UploadRate, AveragesTheWindowFromTheFirstNonZeroSample) {
    // The default AppConfig gives the window used below, in which a sample exactly 15 s old is
    // still kept.
    const AppConfig config;
    const Instant now = std::chrono::steady_clock::now();
    using Samples = std::deque<std::pair<Instant, std::uint64_t>>;
    struct Case {
        const char* name;
        Samples samples;
        std::optional<std::uint64_t> rate;
    };
    // The rate is the sum of bytes divided by the time from the first non-zero sample to now,
    // truncated. For example, 3,000,000 over 3.5 s gives 857,142. Zero samples do not start the
    // span, so 4,000,000 over 4 s gives 1,000,000. A 1.5 s span gives no rate, while 1,500,000
    // over 15 s gives 100,000. With the 9 MB sample dropped, 300 over 3 s gives 100. The two
    // halves sum to UINT64_MAX − 1 over 2 s, so the expected value requires a calculation that
    // does not overflow.
    const Case cases[] = {
        {"no samples", {}, std::nullopt},
        {"3 MB over 3.5 s",
         {{now - 3500ms, 1'000'000}, {now - 2s, 1'000'000}, {now, 1'000'000}},
         857'142},
        {"zero samples before the first non-zero one",
         {{now - 10s, 0}, {now - 4s, 2'000'000}, {now - 1s, 2'000'000}},
         1'000'000},
        {"single sample 1.5 s old", {{now - 1500ms, 5'000'000}}, std::nullopt},
        {"only zero bytes", {{now - 5s, 0}, {now - 1s, 0}}, std::nullopt},
        {"exactly 15 s old still counts", {{now - 15s, 1'500'000}}, 100'000},
        {"older than 15 s is ignored", {{now - 15s - 1ms, 9'000'000}, {now - 3s, 300}}, 100},
        {"sums near the largest value",
         {{now - 2s, UINT64_MAX / 2}, {now - 1s, UINT64_MAX / 2}},
         UINT64_MAX / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync::upload_rate(c.samples, now, config), c.rate);
    }
}

TEST(UploadRate, ReadingsBecomeSamplesOnlyWithinOneProcessAndUpwards) {
    const AppConfig config;
    InnerState state;
    const Instant t0 = std::chrono::steady_clock::now();
    struct Step {
        std::optional<std::uint32_t> pid;
        std::optional<std::uint64_t> reading;
        // The value expected at the back of rate_samples after this step, or none when the step
        // must append nothing.
        std::optional<std::uint64_t> sample;  // appended by this step
        bool unavailable;
    };
    // A sample is the rise since the previous reading of the same pid, for example 3,000 − 1,000 =
    // 2,000. An unreadable reading sets the flag but keeps the base, so 3,500 − 3,000 = 500. A
    // falling counter, a new pid or no engine only sets a new base. An unchanged reading appends
    // 0.
    const Step steps[] = {
        {100, 1'000, std::nullopt, false},  // first reading of a process: the base
        {100, 3'000, 2'000, false},
        {100, std::nullopt, std::nullopt, true},  // unreadable: nothing changes
        {100, 3'500, 500, false},
        {100, 200, std::nullopt, false},  // counter went down: new base only
        {100, 700, 500, false},
        {200, 50'000, std::nullopt, false},  // another process: new chain
        {200, 50'000, 0, false},
        {std::nullopt, std::nullopt, std::nullopt, false},  // no engine
        {200, 60'000, std::nullopt, false},
    };
    Instant t = t0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        // Time advances 1 s per step, so the four samples land at t0+2s, +4s, +6s and +8s.
        t += 1s;
        const auto before = state.rate_samples.size();
        sync::record_rate_reading(state, config, steps[i].pid, steps[i].reading, t);
        EXPECT_EQ(state.upload_rate_unavailable, steps[i].unavailable);
        if (steps[i].sample) {
            ASSERT_EQ(state.rate_samples.size(), before + 1);
            EXPECT_EQ(state.rate_samples.back(), std::make_pair(t, *steps[i].sample));
        } else {
            EXPECT_EQ(state.rate_samples.size(), before);
        }
    }
    // Samples older than the window go at the next reading; exactly 15 s
    // old still counts. Samples so far: t0+2s, +4s, +6s, +8s.
    sync::record_rate_reading(state, config, 200, 70'000, t0 + 17s);
    ASSERT_EQ(state.rate_samples.size(), 5u);
    EXPECT_EQ(state.rate_samples.front(), std::make_pair(t0 + 2s, std::uint64_t{2'000}));
    sync::record_rate_reading(state, config, 200, 70'000, t0 + 18s);
    ASSERT_EQ(state.rate_samples.size(), 5u);
    EXPECT_EQ(state.rate_samples.front(), std::make_pair(t0 + 4s, std::uint64_t{500}));
}

TEST(UploadRate, SamplingReadsTheCounterOutsideTheLockAtMostOncePerPeriod) {
    AppState app;
    proc::Child child = idle_child();
    const std::uint32_t pid = child.id();
    {
        auto guard = app.lock();
        guard->engine_child = std::move(child);
    }
    int reads = 0;
    std::optional<std::uint64_t> next = 1'000;
    // The reader checks that it is asked for the engine's pid and that the state mutex is free.
    // sample_upload_rate must therefore release the guard around the read and retake it before
    // returning.
    const sync::BytesSentReader reader = [&](std::uint32_t asked) {
        EXPECT_EQ(asked, pid);
        // The state lock is free while the counter is read.
        std::unique_lock probe(app.cell().lock.mutex, std::try_to_lock);
        EXPECT_TRUE(probe.owns_lock());
        ++reads;
        return next;
    };
    {
        auto guard = app.lock();
        EXPECT_TRUE(sync::sample_upload_rate(guard, reader));
        EXPECT_TRUE(guard.owns_lock());
        EXPECT_EQ(guard->rate_last_pid, pid);
        EXPECT_EQ(guard->rate_last_bytes, 1'000u);
        // The call right after the first is within the sampling period, so it returns true without
        // reading the counter.
        EXPECT_TRUE(sync::sample_upload_rate(guard, reader));  // within the period: skipped
        EXPECT_EQ(reads, 1);

        // Unreadable counter while the engine runs.
        guard->rate_sampled_at = std::chrono::steady_clock::now() - 1s;
        next = std::nullopt;
        EXPECT_TRUE(sync::sample_upload_rate(guard, reader));
        EXPECT_EQ(reads, 2);
        EXPECT_TRUE(guard->upload_rate_unavailable);
        const auto status =
            sync::toolbar_status(*guard, guard.config(), false, std::chrono::steady_clock::now());
        EXPECT_TRUE(status.upload_rate_unavailable);
        EXPECT_EQ(status.upload_rate_bps, std::nullopt);

        // A restart begun while the counter was read ends the tick unrecorded.
        guard->rate_sampled_at = std::chrono::steady_clock::now() - 1s;
        next = 9'000;
        // This reader can take the lock itself only because the guard released it. The phase
        // changed to Restarting is then found after relocking, so the tick returns false and
        // rate_last_bytes stays 1,000.
        const sync::BytesSentReader restarting = [&](std::uint32_t) {
            app.lock()->restart_phase = RestartPhase::Restarting;
            return next;
        };
        EXPECT_FALSE(sync::sample_upload_rate(guard, restarting));
        EXPECT_TRUE(guard.owns_lock());
        EXPECT_EQ(guard->rate_last_bytes, 1'000u);
        EXPECT_TRUE(guard->upload_rate_unavailable);
        // Outside the Idle phase the counter is not read at all.
        EXPECT_FALSE(sync::sample_upload_rate(guard, reader));  // not Idle: nothing at all
        EXPECT_EQ(reads, 2);

        guard->restart_phase = RestartPhase::Idle;
        stop(*guard->engine_child);
        guard->engine_child.reset();
        // With no engine and no last sample time, the call succeeds without reading. It clears the
        // pid chain and the unavailable flag.
        guard->rate_sampled_at.reset();
        EXPECT_TRUE(sync::sample_upload_rate(guard, reader));  // no engine: no reading
        EXPECT_EQ(reads, 2);
        EXPECT_FALSE(guard->rate_last_pid);
        EXPECT_FALSE(guard->upload_rate_unavailable);
    }
}

TEST(UploadRate, ToolbarIsEmptyWhenIdle) {
    InnerState state;
    const Instant now = std::chrono::steady_clock::now();
    state.rate_samples = {{now - 3s, 3'000'000}};
    state.upload_rate_unavailable = true;
    const AppConfig config;
    // When idle, the status is fully empty despite the samples and flag. Otherwise 3,000,000 over
    // 3 s gives 1,000,000, and the flag is passed through.
    EXPECT_EQ(sync::toolbar_status(state, config, true, now), sync::ToolbarStatus{});
    EXPECT_EQ(sync::toolbar_status(state, config, false, now),
              (sync::ToolbarStatus{1'000'000, std::nullopt, true}));
}

// ---- is_news ------------------------------------------------------------------------------

TEST(IsNews, ReportsEachDistinctTextOnce) {
    std::optional<std::string> slot;
    // The slot remembers only the last text. A repeat is not news, but "a" after "b" is news
    // again, and resetting the slot forgets everything.
    EXPECT_TRUE(sync::is_news(slot, "a"));
    EXPECT_FALSE(sync::is_news(slot, "a"));
    EXPECT_TRUE(sync::is_news(slot, "b"));
    EXPECT_TRUE(sync::is_news(slot, "a"));
    EXPECT_EQ(slot, "a");
    slot.reset();
    EXPECT_TRUE(sync::is_news(slot, "a"));
}

// ---- Counting the staging folder ------------------------------------------------------------

TEST(StagingFolder, CountsTheFilesTheEngineTakes) {
    struct Case {
        const char* path;
        bool counts;
    };
    const Case cases[] = {
        {"/s/data.h5", true},     {"/s/run7/a/b", true},     {"/s/.hidden", false},
        {"/s/.h5.tmp", false},    {"/s/data.h5.tmp", false}, {"/s/data.TMP", true},
        {"/s/data.tmp.h5", true}, {"/s/tmp", true},          {"/s/\xff.hidden", true},
        {"/s/.\xff", true},  // a name that is not valid UTF-8 is never taken for hidden
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sync::is_engine_uploadable(c.path), c.counts);
    }

    TempDir dir;
    const fs::path staging = dir.path() / "staging";
    fs::create_directories(staging / "run7" / "a");
    fs::create_directories(staging / ".hidden-dir");
    fs::create_directories(dir.path() / "elsewhere");
    write_file(staging / "one.h5", "12345");
    write_file(staging / "run7" / "a" / "two.h5", "12");
    // Only the file's own name is tested, so a file under a hidden directory still counts.
    write_file(staging / ".hidden-dir" / "three.h5", "123");  // only the name counts
    write_file(staging / "run7" / "a" / "two.h5.tmp", "partial");
    write_file(staging / ".DS_Store", "x");
    write_file(dir.path() / "elsewhere" / "linked.h5", "x");
    // The file link, the directory link and the FIFO are all absent from the expected map. Only
    // regular files are listed, and links are not followed.
    fs::create_symlink(dir.path() / "elsewhere" / "linked.h5", staging / "link.h5");
    fs::create_directory_symlink(dir.path() / "elsewhere", staging / "linked-dir");
    ASSERT_EQ(::mkfifo((staging / "pipe").c_str(), 0600), 0);

    const auto contents = sync::staging_contents(staging);
    const std::map<std::string, std::uint64_t> expected = {
        {staging / "one.h5", 5},
        {staging / "run7" / "a" / "two.h5", 2},
        {staging / ".hidden-dir" / "three.h5", 3},
    };
    EXPECT_EQ(contents, expected);
    EXPECT_EQ(sync::count_files_recursive(staging), 3u);
    // A missing folder counts as empty rather than failing.
    EXPECT_EQ(sync::count_files_recursive(dir.path() / "missing"), 0u);

    std::map<std::string, std::uint64_t> later = expected;
    later.erase(staging / "one.h5");
    later.erase(staging / "run7" / "a" / "two.h5");
    later[staging / "new.h5"] = 100;
    // departed sums the files of the first map that are absent from the second: one.h5 (5) plus
    // two.h5 (2) gives {2, 7}. New files are ignored. In the last case UINT64_MAX + 5 saturates at
    // UINT64_MAX instead of wrapping.
    EXPECT_EQ(sync::departed(expected, later), (sync::Departed{2, 7}));
    EXPECT_EQ(sync::departed(expected, expected), (sync::Departed{0, 0}));
    EXPECT_EQ(sync::departed({{"/a", UINT64_MAX}, {"/b", 5}}, {}), (sync::Departed{2, UINT64_MAX}));
}

// ---- The progress record --------------------------------------------------------------------

TEST(ProgressRecord, HasEveryKeyInOrderWithNullsForEmptyValues) {
    sync::DaemonProgress empty;
    // The keys keep a fixed order, and empty optionals are written as null rather than left out.
    EXPECT_EQ(empty.to_json().dump(),
              R"({"queued":0,"ready":false,"ready_note":null,"auto_sync_running":false,)"
              R"("is_seeding":false,"seed_total":0,"seed_queued":0,"manual_pending":0,)"
              R"("staging_error":null,"engine_error":null,"current_file":null,)"
              R"("upload_rate_bps":null,"upload_rate_unavailable":false,"files_total":0,)"
              R"("files_done":0,"bytes_total":0,"bytes_done":0})");

    const sync::DaemonProgress full{.queued = 1,
                                    .ready = true,
                                    .ready_note = "n",
                                    .auto_sync_running = true,
                                    .is_seeding = true,
                                    .seed_total = 2,
                                    .seed_queued = 3,
                                    .manual_pending = 4,
                                    .staging_error = "s",
                                    .engine_error = "e",
                                    .current_file = "c",
                                    .upload_rate_bps = 5,
                                    .upload_rate_unavailable = true,
                                    .files_total = 6,
                                    .files_done = 7,
                                    .bytes_total = 8,
                                    .bytes_done = 9};
    EXPECT_EQ(full.to_json().dump(),
              R"({"queued":1,"ready":true,"ready_note":"n","auto_sync_running":true,)"
              R"("is_seeding":true,"seed_total":2,"seed_queued":3,"manual_pending":4,)"
              R"("staging_error":"s","engine_error":"e","current_file":"c",)"
              R"("upload_rate_bps":5,"upload_rate_unavailable":true,"files_total":6,)"
              R"("files_done":7,"bytes_total":8,"bytes_done":9})");

    EXPECT_EQ((sync::SyncStatus{true, "Auto-sync started"}).to_json().dump(),
              R"({"running":true,"message":"Auto-sync started"})");
}

TEST(ProgressRecord, WithoutAnEngineNothingRunsAndNothingIsQueued) {
    AppState app;
    const auto progress = sync::get_daemon_progress(app);
    sync::DaemonProgress expected;
    expected.ready_note = "Upload service is not running.";
    EXPECT_EQ(progress, expected);
}

TEST(ProgressRecord, WhileRestartingCountsTheStagingFolderAndFloorsTheSeedCount) {
    TempDir dir;
    AppState app;
    write_file(dir.path() / "a.h5", "1");
    write_file(dir.path() / "b.h5", "1");
    write_file(dir.path() / "c.h5", "1");
    write_file(dir.path() / "d.h5.tmp", "1");
    {
        auto guard = app.lock();
        // During a restart the record is built from the state without the engine. ready is false
        // despite engine_ready, there is no rate despite the samples, and auto-sync is reported as
        // off.
        guard->restart_phase = RestartPhase::Restarting;
        guard->staging_dir = dir.path();
        guard->is_seeding = true;
        guard->seed_total = 10;
        guard->seed_staged = 12;
        guard->manual_pending = 2;
        guard->staging_error = "stalled";
        guard->files_total = 20;
        guard->files_done = 5;
        guard->bytes_total = 2000;
        guard->bytes_done = 500;
        guard->engine_ready = true;
        guard->rate_samples = {{std::chrono::steady_clock::now() - 3s, 3'000'000}};
    }
    const auto progress = sync::get_daemon_progress(app);
    // queued counts a, b and c but not the .tmp file, giving 3. seed_queued is seed_total −
    // seed_staged floored at zero, plus queued: 10 − 12 floors to 0, and 0 + 3 = 3.
    sync::DaemonProgress expected{.queued = 3,
                                  .ready = false,
                                  .ready_note = "Restarting the upload service\u2026",
                                  .auto_sync_running = false,
                                  .is_seeding = true,
                                  .seed_total = 10,
                                  .seed_queued = 3,
                                  .manual_pending = 2,
                                  .staging_error = "stalled",
                                  .engine_error = std::nullopt,
                                  .current_file = std::nullopt,
                                  .upload_rate_bps = std::nullopt,
                                  .upload_rate_unavailable = false,
                                  .files_total = 20,
                                  .files_done = 5,
                                  .bytes_total = 2000,
                                  .bytes_done = 500};
    EXPECT_EQ(progress, expected);

    app.lock()->seed_staged = 4;
    // With 4 staged, 10 − 4 = 6, plus the 3 queued files.
    EXPECT_EQ(sync::get_daemon_progress(app).seed_queued, 6u + 3u);
}

TEST(ProgressRecord, AutoSyncWithTheEngineGoneShowsAutoSyncOff) {
    AppState app;
    proc::Child child = idle_child();
    // The child is killed and reaped before it is stored, so the state holds an engine that is
    // already dead.
    stop(child);
    {
        auto guard = app.lock();
        guard->auto_sync_running = true;
        guard->engine_child = std::move(child);
        guard->engine_ready = true;
        guard->manual_pending = 4;
        guard->seed_total = 3;
        guard->engine_started_at = std::chrono::steady_clock::now();
    }
    sync::DaemonProgress expected;
    expected.ready_note = "Connecting to Korvane Quarn\u2026";
    expected.manual_pending = 4;
    // A dead engine reports auto-sync off and not ready. Because it started just now, the note is
    // the connecting one. seed_total shows 0 although the state holds 3.
    EXPECT_EQ(sync::get_daemon_progress(app), expected);
    EXPECT_TRUE(app.lock()->auto_sync_running);  // the record only reports
}

TEST(ProgressRecord, ManualModeIsIdleWithoutQueuedOrPendingFiles) {
    TempDir dir;
    AppState app;
    proc::Child child = idle_child();
    const Instant now = std::chrono::steady_clock::now();
    {
        auto guard = app.lock();
        guard->engine_child = std::move(child);
        guard->engine_ready = true;
        guard->engine_started_at = now;
        guard->staging_dir = dir.path();
        guard->rate_samples = {{now - 3s, 3'000'000}};
    }
    // With an empty staging folder and nothing pending the state is idle, so the samples give no
    // rate.
    auto progress = sync::get_daemon_progress(app);
    EXPECT_TRUE(progress.ready);
    EXPECT_EQ(progress.ready_note, std::nullopt);
    EXPECT_EQ(progress.upload_rate_bps, std::nullopt);  // idle: no rate

    // One waiting file ends the idle state: queued is 1, and seed_queued is 0 − 0 + 1. The rate is
    // 3,000,000 over a little more than 3 s, and the lower bound allows for time passing before
    // the call.
    write_file(dir.path() / "waiting.h5", "x");
    progress = sync::get_daemon_progress(app);
    EXPECT_EQ(progress.queued, 1u);
    EXPECT_EQ(progress.seed_queued, 1u);
    ASSERT_TRUE(progress.upload_rate_bps);
    EXPECT_GE(*progress.upload_rate_bps, 900'000u);
    EXPECT_LE(*progress.upload_rate_bps, 1'000'000u);

    auto guard = app.lock();
    stop(*guard->engine_child);
    // get_daemon_progress takes the state lock itself, so the guard must be released first.
    guard.unlock();
    progress = sync::get_daemon_progress(app);
    EXPECT_FALSE(progress.ready);
    EXPECT_EQ(progress.ready_note, "Connecting to Korvane Quarn\u2026");
}

}  // namespace
}  // namespace korvane
