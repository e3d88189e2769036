// Manual upload end to end: dropped files and folders reach the stand-in
// engine exactly once, intact, and the user's originals are never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "staging/staging_fixture.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace commands::sync;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

struct Tree {
    std::vector<Original> originals;  // every file written, counted or not
    Expected expected;                // what the engine must receive
};

// A folder of nested directories, hidden files and folders, unfinished ".tmp"
// files, links, and more than one batch of files, some settled (linked) and
// some fresh (copied).
Tree build_tree(const fs::path& root, std::size_t count) {
    Tree tree;
    const std::string top = root.filename().string();
    const auto counted = [&](const fs::path& relative, std::string content, bool settled) {
        tree.originals.push_back(make_file(root / relative, content, settled));
        tree.expected.emplace(top + "/" + relative.string(), sha256_hex(content));
    };
    const auto skipped = [&](const fs::path& relative) {
        tree.originals.push_back(make_file(root / relative, "not for upload", true));
    };
    for (std::size_t n = 0; n < count; ++n) {
        const fs::path dir =
            fs::path("level" + std::to_string(n % 3)) / ("sub" + std::to_string(n % 7));
        counted(dir / ("f" + std::to_string(n) + ".dat"), content_for(n, 40 + n % 300), n % 2 == 0);
    }
    counted("no_extension", content_for(9001, 5000), true);
    counted("empty.bin", "", false);
    counted(".hidden_dir/inside.txt", "kept: only the name is looked at", true);
    counted("big/large.h5", content_for(9002, 2 * 1024 * 1024), false);
    skipped(".hidden");
    skipped("level0/.also_hidden");
    skipped("partial.tmp");
    skipped("level1/sub1/unfinished.dat.tmp");
    fs::create_symlink(root / "no_extension", root / "link_to_file");
    fs::create_directory_symlink(root / "level0", root / "link_to_dir");
    return tree;
}

// The two sizes a disk-room message names, as it writes them.
std::optional<std::pair<std::string, std::string>> room_sizes(const std::string& message) {
    static const std::regex kSizes("it needs (.+?), but only (.+?) is usable");
    std::smatch found;
    if (!std::regex_search(message, found, kSizes)) return std::nullopt;
    return std::pair{found[1].str(), found[2].str()};
}

// Whether a size as the messages write it ("999 bytes", "2.706083 MB") is
// `bytes`, to the last decimal it shows.
bool reads_as(const std::string& text, std::uint64_t bytes) {
    static const std::map<std::string, int> kExponent{
        {"bytes", 0}, {"kB", 3}, {"MB", 6}, {"GB", 9}, {"TB", 12}};
    const auto space = text.find(' ');
    if (space == std::string::npos) return false;
    const auto unit = kExponent.find(text.substr(space + 1));
    if (unit == kExponent.end()) return false;
    std::string digits = text.substr(0, space);
    int decimals = 0;
    if (const auto dot = digits.find('.'); dot != std::string::npos) {
        decimals = static_cast<int>(digits.size() - dot - 1);
        digits.erase(dot, 1);
    }
    if (digits.empty() || decimals > unit->second ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned __int128 step = 1;
    for (int k = decimals; k < unit->second; ++k)
        step *= 10;
    const unsigned __int128 shown = std::stoull(digits) * step;
    const unsigned __int128 exact = bytes;
    const unsigned __int128 off = shown > exact ? shown - exact : exact - shown;
    return 2 * off <= step;
}

TEST(ManualUpload, DroppedTreeArrivesExactlyOnceAndOriginalsStayIntact) {
    TempDir data;
    StagingSession s;
    // Files stay long enough for the ticker to see each of them leave.
    s.engine().set("CONFIRMATION_DELAY_MS", "300");
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());

    Tree tree = build_tree(data.path() / "run7", 700);
    const Original single = make_file(data.path() / "loose" / "single.csv", "a,b\n1,2\n", true);
    tree.originals.push_back(single);
    tree.expected.emplace("single.csv", sha256_hex(single.content));

    // Watch the staging folder never hold more than one batch.
    std::atomic<std::uint64_t> most{0};
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            most = std::max<std::uint64_t>(most, count_files_recursive(s.staging()));
            std::this_thread::sleep_for(2ms);
        }
    });

    auto queued = copy_to_daemon(
        s.app(), {(data.path() / "run7").string(), single.path.string(),
                  (data.path() / "missing").string(), (data.path() / "run7" / ".hidden").string()});
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(*queued, tree.expected.size());

    ASSERT_TRUE(
        wait_until([&] { return s.engine().consumed().size() >= tree.expected.size(); }, 60s));
    ASSERT_TRUE(s.workers_finished());
    ASSERT_TRUE(wait_until([&] { return count_files_recursive(s.staging()) == 0; }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
            return s.with_state([](InnerState& st) { return st.files_done == st.files_total; });
        },
        20s))
        << "the state machine counts every file the engine took";
    watcher.request_stop();

    EXPECT_EQ(consumed_under(s.engine()), tree.expected);
    expect_originals_intact(tree.originals);
    EXPECT_LE(most.load(), kMaxStagedFiles);
    s.with_state([&](InnerState& st) {
        EXPECT_EQ(st.manual_pending, 0u);
        EXPECT_EQ(st.files_total, tree.expected.size());
        // A file the engine deletes between the listing and the reading of its
        // size counts 0 bytes, so the byte count may fall a little short.
        EXPECT_LE(st.bytes_done, st.bytes_total);
        EXPECT_GT(st.bytes_done, st.bytes_total / 2);
        EXPECT_EQ(st.staging_error, std::nullopt);
        EXPECT_TRUE(st.staging_owner.empty()) << "a finished worker owns nothing";
    });
    EXPECT_TRUE(s.log_has("staging worker: all files staged"));
    EXPECT_EQ(entries_below(s.staging()), std::vector<fs::path>{}) << "no leftovers";
}

// Two dropped files with one name, and one folder dropped twice at once: each
// staged file waits for the earlier one of its name to leave, nothing is
// replaced, and both users' originals stay as they were.
TEST(ManualUpload, FilesSharingANameAllArriveAndNoOriginalIsTouched) {
    TempDir data;
    StagingSession s;
    s.engine().set("POLL_MS", "60");
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());

    std::vector<Original> originals;
    Expected expected;
    for (const char* dir : {"a", "b"}) {
        for (const bool settled : {true, false}) {
            const std::string name = settled ? "same.dat" : "fresh.dat";
            const std::string content = std::string("from ") + dir + " " + name;
            originals.push_back(make_file(data.path() / dir / name, content, settled));
            expected.emplace(name, sha256_hex(content));
        }
    }
    for (int n = 0; n < 40; ++n) {
        const std::string content = content_for(n, 100 + n);
        originals.push_back(
            make_file(data.path() / "twice" / ("t" + std::to_string(n)), content, n % 2 == 0));
        // Dropped twice: uploaded twice, as the user asked, from intact files.
        expected.emplace("twice/t" + std::to_string(n), sha256_hex(content));
        expected.emplace("twice/t" + std::to_string(n), sha256_hex(content));
    }

    auto first = copy_to_daemon(
        s.app(),
        {(data.path() / "a" / "same.dat").string(), (data.path() / "b" / "same.dat").string(),
         (data.path() / "a" / "fresh.dat").string(), (data.path() / "b" / "fresh.dat").string()});
    auto folder_once = copy_to_daemon(s.app(), {(data.path() / "twice").string()});
    auto folder_again = copy_to_daemon(s.app(), {(data.path() / "twice").string()});
    ASSERT_TRUE(first && folder_once && folder_again);
    EXPECT_EQ(*first + *folder_once + *folder_again, expected.size());

    ASSERT_TRUE(wait_until([&] { return s.engine().consumed().size() >= expected.size(); }, 60s));
    ASSERT_TRUE(s.workers_finished());
    EXPECT_EQ(consumed_under(s.engine()), expected);
    expect_originals_intact(originals);
    s.with_state([](InnerState& st) { EXPECT_EQ(st.manual_pending, 0u); });
}

TEST(ManualUpload, SelectionThatDoesNotFitIsRefusedBeforeAnythingIsStaged) {
    TempDir data;
    StagingSession s([](AppConfig& config) { config.free_bytes_override = kStagingReserve + 999; });
    ASSERT_TRUE(s.engine_ready());
    make_file(data.path() / "fresh" / "a.bin", std::string(3000, 'a'), false);
    make_file(data.path() / "fresh" / "b.bin", std::string(2000, 'b'), false);
    make_file(data.path() / "settled" / "c.bin", std::string(9000, 'c'), true);

    auto refused = copy_to_daemon(s.app(), {(data.path() / "fresh").string()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::QuotaExceeded);
    EXPECT_THAT(refused.error().message,
                StartsWith("Not enough disk space to upload this selection: it needs 5.0 kB, but "
                           "only 999 bytes is usable on the volume holding the upload staging "
                           "folder (" +
                           s.staging().string() + ")."));
    EXPECT_TRUE(fs::is_empty(s.staging()));
    s.with_state([](InnerState& st) {
        EXPECT_EQ(st.manual_pending, 0u);
        EXPECT_EQ(st.files_total, 0u);
    });

    // Settled files on the staging volume are linked: they need no room.
    auto linked = copy_to_daemon(s.app(), {(data.path() / "settled").string()});
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(*linked, 1u);
    ASSERT_TRUE(wait_until([&] { return s.engine().consumed().size() == 1; }, 20s));
}

TEST(ManualUpload, RefusesWhileAutoSyncRunsOrTheEngineIsNotReady) {
    TempDir data;
    make_file(data.path() / "x.bin", "x", true);
    StagingSession s;

    auto not_running = copy_to_daemon(s.app(), {(data.path() / "x.bin").string()});
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error().kind, ErrorKind::Busy);
    EXPECT_TRUE(not_running.error().retryable);
    EXPECT_EQ(not_running.error().message, "Upload service is not running.");

    ASSERT_TRUE(s.engine_ready());
    s.with_state([](InnerState& st) { st.auto_sync_running = true; });
    auto auto_sync = copy_to_daemon(s.app(), {(data.path() / "x.bin").string()});
    ASSERT_FALSE(auto_sync);
    EXPECT_EQ(auto_sync.error().kind, ErrorKind::Internal);
    EXPECT_EQ(auto_sync.error().message, "Auto-sync is running; manual upload is disabled.");
    s.with_state([](InnerState& st) { st.auto_sync_running = false; });

    // Only hidden and unfinished files: nothing to do, no worker.
    make_file(data.path() / "dull" / ".hidden", "h", true);
    make_file(data.path() / "dull" / "part.tmp", "t", true);
    auto nothing = copy_to_daemon(
        s.app(), {(data.path() / "dull").string(), (data.path() / "dull" / "part.tmp").string()});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);
    EXPECT_EQ(s.app().staging_workers().running(), 0u);
    EXPECT_TRUE(fs::is_empty(s.staging()));
}

// A failure part-way through a manual run takes back the files this run
// staged (the user will drop the selection again) and those files are not
// counted as uploaded.
TEST(ManualUpload, FailedRunRemovesWhatItStagedWithoutCountingItAsUploaded) {
    TempDir data;
    StagingSession s;
    s.engine().set("STALL", "1");  // nothing leaves the folder by itself
    s.start_ticker();
    ASSERT_TRUE(s.engine_ready());

    std::vector<Original> originals{
        make_file(data.path() / "one" / "a.dat", "aaaa", true),
        make_file(data.path() / "one" / "b.dat", "bbbb", false),
        make_file(data.path() / "one" / "x", "a file named x", true),
        make_file(data.path() / "two" / "x" / "d.dat", "needs a folder named x", true),
    };
    // Another run's file that must survive this run's failure.
    const Original other = make_file(data.path() / "other" / "keep.dat", "someone else's", true);
    ASSERT_TRUE(copy_to_daemon(s.app(), {other.path.string()}));
    ASSERT_TRUE(s.workers_finished());
    // Let the ticker list the folder with that file in it.
    std::this_thread::sleep_for(100ms);

    auto queued =
        copy_to_daemon(s.app(), {originals[0].path.string(), originals[1].path.string(),
                                 originals[2].path.string(), (data.path() / "two" / "x").string()});
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, 4u);
    ASSERT_TRUE(s.workers_finished());
    // Several ticks see the folder after the removal.
    std::this_thread::sleep_for(200ms);

    s.with_state([](InnerState& st) {
        ASSERT_TRUE(st.staging_error);
        EXPECT_THAT(*st.staging_error, StartsWith("Failed to create dir: "));
        EXPECT_EQ(st.manual_pending, 0u);
        EXPECT_EQ(st.files_done, 0u) << "removed files were counted as uploaded";
        EXPECT_EQ(st.bytes_done, 0u);
    });
    EXPECT_TRUE(s.log_has("staging worker: removed 3 file(s) staged before the failure"));
    EXPECT_EQ(count_files_recursive(s.staging()), 1u);
    EXPECT_EQ(read_file(s.staging() / "keep.dat"), "someone else's");
    originals.push_back(other);
    for (const auto& original : originals)
        EXPECT_EQ(read_file(original.path), original.content);
}

// The watchdog: a run that cannot go on because the engine stopped taking
// files gives up with the message for its mode and reason, leaving what it
// staged for the engine.
struct GiveUpCase {
    const char* name;
    bool manual;
    bool engine_gone;
    const char* message;
    const char* reason;
};

void PrintTo(const GiveUpCase& c, std::ostream* out) {
    *out << c.name;
}

class GiveUp : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(GiveUp, MessageNamesWhatHappened) {
    const GiveUpCase& c = GetParam();
    TempDir data;
    StagingSession s([&](AppConfig& config) {
        config.staging.budget = 100;  // one 60-byte file at a time
        // Each case must end for its own reason.
        config.staging.stall_grace = c.engine_gone ? 60'000ms : 300ms;
        config.staging.missing_grace = 200ms;
    });
    s.engine().set("STALL", "1");
    ASSERT_TRUE(s.engine_ready());
    std::vector<SeedFile> files;
    for (int n = 0; n < 3; ++n) {
        const fs::path source = data.path() / ("f" + std::to_string(n));
        make_file(source, std::string(60, static_cast<char>('a' + n)), true);
        files.push_back({source, source.filename()});
    }
    s.with_state([&](InnerState& st) {
        st.manual_pending = c.manual ? 3 : 0;
        st.is_seeding = !c.manual;
        st.seed_generation = 7;
    });

    std::jthread killer;
    if (c.engine_gone) {
        killer = std::jthread([&] {
            wait_until([&] { return count_files_recursive(s.staging()) == 1; }, 10s);
            s.with_state([](InnerState& st) { st.engine_child->signal(SIGKILL); });
        });
    }
    run_staging_worker(s.app(), files, s.staging(), std::make_shared<std::atomic<bool>>(false),
                       s.app().config().staging, c.manual, 7);

    s.with_state([&](InnerState& st) {
        EXPECT_EQ(st.staging_error, c.message);
        EXPECT_EQ(st.manual_pending, 0u);
        EXPECT_FALSE(st.is_seeding);
    });
    EXPECT_EQ(count_files_recursive(s.staging()), 1u) << "staged files stay for the engine";
    const std::string log = s.log();
    EXPECT_THAT(log, HasSubstr("staging worker: giving up with 1 file(s) / 60 bytes in staging, "));
    EXPECT_THAT(log,
                HasSubstr("rate 1048576 B/s assumed); " + std::string(c.reason) + ", stdout "));
    EXPECT_THAT(log, HasSubstr("staging worker: " + std::string(c.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Staging, GiveUp,
    ::testing::Values(
        GiveUpCase{"ManualStalled", true, false,
                   "Upload stalled: nothing has been uploaded for 1 minutes. 1 file(s) have "
                   "already been handed to the upload service and are kept for it \u2014 dropping "
                   "the same selection again would upload those twice. 2 file(s) never reached "
                   "it; only those need dropping again. Check your network connection and the "
                   "Quarn destination.",
                   "window expired with the engine present, or missing for less than the grace"},
        GiveUpCase{"ManualEngineGone", true, true,
                   "Upload stopped: the upload service is no longer running. 1 file(s) have "
                   "already been handed to the upload service and are kept for it \u2014 dropping "
                   "the same selection again would upload those twice. 2 file(s) never reached "
                   "it; only those need dropping again. Re-validate in the Configuration panel.",
                   "engine missing for at least 0.2s"},
        GiveUpCase{"SeedingStalled", false, false,
                   "Upload stalled: 1 file(s) have been waiting in the upload queue for 1 minutes "
                   "with no progress. Stop and start the sync to retry.",
                   "window expired with the engine present, or missing for less than the grace"},
        GiveUpCase{"SeedingEngineGone", false, true,
                   "Upload stopped: the upload service is no longer running, with 1 file(s) "
                   "still in the upload queue. Stop and start the sync to retry.",
                   "engine missing for at least 0.2s"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file whose name is still taken in the folder waits like a file over
// budget: the watchdog bounds the wait, and the waiting file is untouched.
TEST(ManualUpload, NameStillTakenWaitsAndTheWatchdogEndsTheWait) {
    TempDir data;
    StagingSession s([](AppConfig& config) { config.staging.stall_grace = 300ms; });
    s.engine().set("STALL", "1");
    ASSERT_TRUE(s.engine_ready());
    write_file(s.staging() / "data.h5", "waiting for upload");
    const Original mine = make_file(data.path() / "data.h5", "new data", true);

    run_staging_worker(s.app(), {{mine.path, "data.h5"}}, s.staging(),
                       std::make_shared<std::atomic<bool>>(false), s.app().config().staging, true);
    EXPECT_EQ(read_file(s.staging() / "data.h5"), "waiting for upload");
    EXPECT_FALSE(fs::exists(s.staging() / "data.h5.tmp"));
    expect_originals_intact({mine});
    s.with_state([](InnerState& st) {
        ASSERT_TRUE(st.staging_error);
        EXPECT_THAT(*st.staging_error, HasSubstr("0 file(s) have already been handed"));
        EXPECT_THAT(*st.staging_error, HasSubstr(" 1 file(s) never reached it"));
    });
}

// The exits of a worker that is no longer the current seeding run write
// nothing: it was cancelled and a new run began, or the engine crashed under
// it and the user started again.
TEST(StaleWorker, WritesNoStateOnAnyExit) {
    TempDir data;
    StagingSession s([](AppConfig& config) {
        config.staging.budget = 100;
        config.staging.stall_grace = 200ms;
    });
    s.engine().set("STALL", "1");
    ASSERT_TRUE(s.engine_ready());
    const Original a = make_file(data.path() / "a", std::string(60, 'a'), true);
    const Original b = make_file(data.path() / "b", std::string(60, 'b'), true);
    const auto fresh_run = [&] {
        s.with_state([](InnerState& st) {
            st.is_seeding = true;
            st.seed_all_staged = false;
            st.seed_staged = 0;
            st.staging_error.reset();
            st.seed_generation = 2;
        });
    };
    const auto expect_untouched = [&](const char* exit) {
        s.with_state([&](InnerState& st) {
            EXPECT_TRUE(st.is_seeding) << exit;
            EXPECT_FALSE(st.seed_all_staged) << exit;
            EXPECT_EQ(st.seed_staged, 0u) << exit;
            EXPECT_EQ(st.staging_error, std::nullopt) << exit;
        });
    };

    // Cancelled.
    fresh_run();
    run_staging_worker(s.app(), {{a.path, "a"}}, s.staging(),
                       std::make_shared<std::atomic<bool>>(true), s.app().config().staging, false,
                       1);
    expect_untouched("cancelled");

    // Every file staged: it still stages (the files go to the engine) but
    // does not mark the newer run as staged.
    fresh_run();
    run_staging_worker(s.app(), {{a.path, "a"}}, s.staging(),
                       std::make_shared<std::atomic<bool>>(false), s.app().config().staging, false,
                       1);
    expect_untouched("finished");
    EXPECT_TRUE(fs::exists(s.staging() / "a"));

    // Gave up.
    fresh_run();
    run_staging_worker(s.app(), {{b.path, "b"}}, s.staging(),
                       std::make_shared<std::atomic<bool>>(false), s.app().config().staging, false,
                       1);
    expect_untouched("gave up");
    EXPECT_TRUE(s.log_has("staging worker: Upload stalled: 1 file(s) have been waiting"));

    // The current run's worker does write.
    fs::remove(s.staging() / "a");
    fresh_run();
    run_staging_worker(s.app(), {{a.path, "a"}}, s.staging(),
                       std::make_shared<std::atomic<bool>>(false), s.app().config().staging, false,
                       2);
    s.with_state([](InnerState& st) {
        EXPECT_TRUE(st.seed_all_staged);
        EXPECT_EQ(st.seed_staged, 1u);
    });
}

// abandon_staging removes only files its own worker placed and that still
// stand: another worker's file of the same name, and files the engine already
// took, are left alone; what it removed never counts as uploaded.
TEST(Abandon, RemovesOnlyItsOwnFilesAndTheyAreNotCountedAsUploaded) {
    StagingSession s;
    s.engine().set("STALL", "1");
    ASSERT_TRUE(s.engine_ready());
    const WorkerTag mine{.manual = true, .generation = 0, .id = 1001};
    const std::vector<SeedFile> files{
        {"/src/a", "a"}, {"/src/b", "b"}, {"/src/c", "c"}, {"/src/d", "d"}};
    write_file(s.staging() / "a", "mine");
    write_file(s.staging() / "b", "another worker's, same name");
    write_file(s.staging() / "d", "not staged by this run yet");
    s.with_state([&](InnerState& st) {
        st.staging_owner[(s.staging() / "a").native()] = 1001;
        st.staging_owner[(s.staging() / "b").native()] = 2002;
        st.staging_owner[(s.staging() / "c").native()] = 1001;  // the engine took it already
        st.files_total = 10;
        st.bytes_total = 100;
        st.manual_pending = 5;
    });
    advance_state_machine(s.app());  // lists the folder

    abandon_staging(s.app(), mine, false, files, 3, 1, s.staging(), "Failed to copy /src/d: gone");
    advance_state_machine(s.app());
    advance_state_machine(s.app());

    EXPECT_FALSE(fs::exists(s.staging() / "a"));
    EXPECT_EQ(read_file(s.staging() / "b"), "another worker's, same name");
    EXPECT_EQ(read_file(s.staging() / "d"), "not staged by this run yet");
    EXPECT_TRUE(s.log_has("staging worker: Failed to copy /src/d: gone"));
    EXPECT_TRUE(s.log_has("staging worker: removed 1 file(s) staged before the failure"));
    s.with_state([&](InnerState& st) {
        EXPECT_EQ(st.files_done, 0u);
        EXPECT_EQ(st.bytes_done, 0u);
        EXPECT_EQ(st.staging_error, "Failed to copy /src/d: gone");
        EXPECT_EQ(st.manual_pending, 4u);
        EXPECT_EQ(st.staging_owner.count((s.staging() / "b").native()), 1u);
        EXPECT_EQ(st.staging_owner.count((s.staging() / "a").native()), 0u);
    });

    // A file that does leave by upload still counts.
    fs::remove(s.staging() / "d");
    advance_state_machine(s.app());
    s.with_state([](InnerState& st) { EXPECT_EQ(st.files_done, 1u); });
}

TEST(StagingWorker, FillsTheFolderToOneBatchAndNoFurther) {
    TempDir data;
    StagingSession s([](AppConfig& config) { config.staging.stall_grace = 300ms; });
    s.engine().set("STALL", "1");
    ASSERT_TRUE(s.engine_ready());
    for (int n = 0; n < 12; ++n)
        write_file(s.staging() / ("w" + std::to_string(n)), "w");
    std::vector<SeedFile> files;
    for (int n = 0; n < 600; ++n) {
        const fs::path source = data.path() / ("f" + std::to_string(n));
        make_file(source, "x", true);
        files.push_back({source, source.filename()});
    }
    s.with_state([](InnerState& st) { st.manual_pending = 600; });
    run_staging_worker(s.app(), files, s.staging(), std::make_shared<std::atomic<bool>>(false),
                       s.app().config().staging, true);
    EXPECT_EQ(count_files_recursive(s.staging()), kMaxStagedFiles) << "12 waiting + 500 added";
    s.with_state([](InnerState& st) {
        EXPECT_EQ(st.manual_pending, 0u);
        ASSERT_TRUE(st.staging_error);
        EXPECT_THAT(*st.staging_error, HasSubstr("500 file(s) have already been handed"));
        EXPECT_THAT(*st.staging_error, HasSubstr(" 100 file(s) never reached it"));
    });
}

TEST(StagingWorker, FirstFileLargerThanTheUsableSpaceEndsTheRun) {
    TempDir data;
    StagingSession s([](AppConfig& config) {
        config.staging.free_bytes_override = kStagingReserve + 10;
        config.staging.budget = 5;
    });
    ASSERT_TRUE(s.engine_ready());
    const Original small = make_file(data.path() / "small", "1234567", false);  // over budget, fits
    const Original big = make_file(data.path() / "big", std::string(11, 'b'), false);
    s.with_state([](InnerState& st) { st.manual_pending = 2; });
    run_staging_worker(s.app(), {{small.path, "small"}, {big.path, "big"}}, s.staging(),
                       std::make_shared<std::atomic<bool>>(false), s.app().config().staging, true);
    s.with_state([&](InnerState& st) {
        EXPECT_EQ(st.staging_error,
                  "Failed to stage " + big.path.string() +
                      ": Not enough disk space to upload this selection: it needs 11 bytes, but "
                      "only 10 bytes is usable on the volume holding the upload staging folder (" +
                      s.staging().string() +
                      "). That is this computer's own disk, not the disk your data is on \u2014 "
                      "files are copied there before they are uploaded. It is also less than the "
                      "free space your file browser shows: 2.1 GB is always kept clear for the "
                      "system, and a sync already running may be holding more. Free up space "
                      "there, or upload fewer files at a time.");
        EXPECT_EQ(st.manual_pending, 0u);
    });
    EXPECT_EQ(s.engine().consumed().size(), 1u) << "the small file went alone";
}

// A file whose size reads 0 (the system's own files) is read to its end: a
// copy earlier in the same batch has taken its share of the room, and what
// it left is all such a file may fill. Past it the run ends with the
// disk-room message naming the file, its partial copy gone.
TEST(StagingWorker, AFileReadToItsEndStopsAtTheReserveWhatTheBatchLeft) {
    // Several megabytes, though its size reads 0; nothing of a process.
    const std::string symbols = read_file("/proc/kallsyms");
    if (symbols.size() < 4096) GTEST_SKIP() << "/proc/kallsyms holds too little here";
    const std::uint64_t copied = symbols.size();
    const std::uint64_t usable = copied + copied / 2;
    const std::uint64_t left = usable - copied;
    TempDir data;
    StagingSession s([&](AppConfig& config) {
        config.free_bytes_override = kStagingReserve + usable;
        config.staging.free_bytes_override = kStagingReserve + usable;
    });
    ASSERT_TRUE(s.engine_ready());
    // Young, so copied rather than linked: it takes its size of the room.
    const Original young = make_file(data.path() / "young.dat", std::string(copied, 'y'), false);

    auto queued = copy_to_daemon(s.app(), {young.path.string(), "/proc/kallsyms"});
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(*queued, 2u);
    ASSERT_TRUE(s.workers_finished(60s));

    s.with_state([&](InnerState& st) {
        ASSERT_TRUE(st.staging_error) << "the copy went past the reserve";
        EXPECT_THAT(*st.staging_error,
                    StartsWith("Failed to stage /proc/kallsyms: Not enough disk space to upload "
                               "this selection: it needs "));
        // A byte apart: written with every decimal it takes to tell them so.
        const auto sizes = room_sizes(*st.staging_error);
        ASSERT_TRUE(sizes);
        EXPECT_NE(sizes->first, sizes->second);
        EXPECT_TRUE(reads_as(sizes->first, left + 1)) << sizes->first;
        EXPECT_TRUE(reads_as(sizes->second, left)) << sizes->second;
        EXPECT_EQ(st.manual_pending, 0u);
    });
    for (const auto& entry : entries_below(s.staging())) {
        EXPECT_THAT(entry.filename().string(), Not(HasSubstr("kallsyms"))) << "a partial copy";
    }
    for (const auto& file : s.engine().consumed())
        EXPECT_NE(file.path, "kallsyms");
    expect_originals_intact({young});
}

// A source that grows past the room left to it between two attempts at its
// copy (an instrument still writing it) is not chased there: no attempt
// writes past the room, the run ends with the disk-room message naming the
// file, its partial copy gone, the file staged before it taken back and the
// one after it never staged.
TEST(StagingWorker, ASourceThatGrowsPastItsRoomBetweenAttemptsStopsThere) {
    constexpr std::uint64_t kMiB = 1 << 20;
    constexpr std::uint64_t kUsable = 6 * kMiB;
    TempDir data;
    const Original first = make_file(data.path() / "run" / "a-first.dat", "first", false);
    const fs::path grows =
        make_file(data.path() / "run" / "m-grows.dat", std::string(kMiB, 'm'), false).path;
    const Original last = make_file(data.path() / "run" / "z-last.dat", "last", false);
    fs::path copy;  // its temporary copy in the staging folder
    std::atomic<bool> grown{false};
    std::atomic<std::uint64_t> largest{0};  // the most its copy ever held
    StagingSession s([&](AppConfig& config) {
        config.free_bytes_override = kStagingReserve + kUsable;
        config.staging.free_bytes_override = kStagingReserve + kUsable;
        config.staging.probe = [&](StagingPoint point, const fs::path& source) {
            if (point != StagingPoint::Copying || source != grows) return;
            std::error_code ec;
            const std::uint64_t size = fs::file_size(copy, ec);
            if (!ec && size > largest) largest = size;
            if (grown.exchange(true)) return;
            // After its first attempt's only piece: it grows to 10 MiB.
            std::ofstream more(grows, std::ios::binary | std::ios::app);
            more << std::string(9 * kMiB, 'g');
        };
    });
    copy = s.staging() / "run" / "m-grows.dat.tmp";
    // Nothing leaves the staging folder but what the worker takes back.
    s.engine().set("STALL", "1");
    ASSERT_TRUE(s.engine_ready());

    auto queued = copy_to_daemon(s.app(), {(data.path() / "run").string()});
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(*queued, 3u);
    // The run ends at the room, or (as it must not) a copy goes past it.
    ASSERT_TRUE(wait_until(
        [&] {
            return largest > kUsable ||
                   s.with_state([](InnerState& st) { return st.staging_error.has_value(); });
        },
        60s));
    ASSERT_LE(largest.load(), kUsable) << "an attempt wrote past the room";
    ASSERT_TRUE(s.workers_finished(60s));
    EXPECT_TRUE(grown);
    s.with_state([&](InnerState& st) {
        EXPECT_THAT(st.staging_error,
                    Optional(StartsWith("Failed to stage " + grows.string() +
                                        ": Not enough disk space to upload this selection: it "
                                        "needs 10.5 MB, but only 6.3 MB is usable on the volume "
                                        "holding the upload staging folder")));
        EXPECT_EQ(st.manual_pending, 0u);
    });
    EXPECT_TRUE(s.log_has("staging worker: removed 1 file(s) staged before the failure"));
    EXPECT_EQ(entries_below(s.staging()), std::vector<fs::path>{}) << "nothing left behind";
    expect_originals_intact({first, last});
}

// Two copies under way at once share the room above the reserve: each fits
// alone, not both. While the first holds what it has claimed, a drop that
// would need it is refused and a worker already running waits; it copies
// once the first is through, however long that takes: waiting for room
// that another copy holds is no stall. The free bytes are a fixed figure
// here, so the account alone keeps the two apart.
TEST(StagingWorker, TwoCopiesThatFitAloneButNotTogetherTakeTurns) {
    constexpr std::uint64_t kMiB = 1 << 20;
    // Each copy takes more than one piece, so the first holds room it has
    // yet to write when it rests after its first.
    constexpr std::uint64_t kSize = 6 * kMiB;
    constexpr std::uint64_t kUsable = 7 * kMiB;
    TempDir data;
    const Original first = make_file(data.path() / "first.dat", std::string(kSize, '1'), false);
    const Original second = make_file(data.path() / "second.dat", std::string(kSize, '2'), false);
    const Original third = make_file(data.path() / "third.dat", std::string(kSize, '3'), false);
    fs::path first_copy;
    std::atomic<bool> first_holds{false};
    std::atomic<bool> release{false};
    std::atomic<std::uint64_t> first_written{0};
    std::atomic<int> second_looks{0};
    std::atomic<int> second_pieces_meanwhile{0};
    StagingSession s([&](AppConfig& config) {
        config.free_bytes_override = kStagingReserve + kUsable;
        config.staging.free_bytes_override = kStagingReserve + kUsable;
        // Far shorter than the wait below.
        config.staging.stall_grace = 200ms;
        config.staging.probe = [&](StagingPoint point, const fs::path& source) {
            if (source == second.path) {
                if (point == StagingPoint::Opening) ++second_looks;
                if (point == StagingPoint::Copying && !release) ++second_pieces_meanwhile;
                return;
            }
            if (source != first.path || point != StagingPoint::Copying) return;
            if (first_holds.exchange(true)) return;
            // Its first piece written, the rest still claimed.
            first_written = fs::file_size(first_copy);
            wait_until([&] { return release.load(); }, 60s);
        };
    });
    first_copy = s.staging() / "first.dat.tmp";
    ASSERT_TRUE(s.engine_ready());
    // Whatever is checked below, the first copy goes on before the session ends.
    const std::shared_ptr<void> let_go(nullptr, [&](void*) { release = true; });

    auto queued = copy_to_daemon(s.app(), {first.path.string()});
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_TRUE(wait_until([&] { return first_holds.load(); }, 30s));
    const std::uint64_t held = kSize - first_written;
    ASSERT_GT(held, 0u);

    auto refused = copy_to_daemon(s.app(), {third.path.string()});
    EXPECT_FALSE(refused) << "accepted a drop that needs the room a copy holds";
    if (!refused) {
        EXPECT_EQ(refused.error().kind, ErrorKind::QuotaExceeded);
        const auto sizes = room_sizes(refused.error().message);
        ASSERT_TRUE(sizes) << refused.error().message;
        EXPECT_EQ(sizes->first, "6.3 MB");
        EXPECT_TRUE(reads_as(sizes->second, kUsable - held)) << sizes->second;
    }

    // A drop that passed its check before the first copy claimed its room.
    s.with_state([](InnerState& st) { ++st.manual_pending; });
    ASSERT_TRUE(spawn_staging_worker(s.app(), {SeedFile{second.path, "second.dat"}}, s.staging(),
                                     std::make_shared<std::atomic<bool>>(false),
                                     s.app().config().staging, true));
    // At least 30 looks, a poll interval (20 ms) apart, unless it went on
    // or gave up.
    const auto gave_up = [&] {
        return s.with_state([](InnerState& st) { return st.staging_error; });
    };
    EXPECT_TRUE(wait_until(
        [&] { return second_looks >= 30 || second_pieces_meanwhile > 0 || gave_up(); }, 30s));
    EXPECT_EQ(second_pieces_meanwhile.load(), 0) << "both copies wrote at once";
    EXPECT_EQ(gave_up(), std::nullopt) << "waiting for the room taken for a stall";
    release = true;

    ASSERT_TRUE(s.workers_finished(60s));
    ASSERT_TRUE(wait_until([&] { return s.engine().consumed().size() >= 2; }, 30s));
    EXPECT_EQ(consumed_under(s.engine()), (Expected{{"first.dat", sha256_hex(first.content)},
                                                    {"second.dat", sha256_hex(second.content)}}));
    s.with_state([](InnerState& st) {
        EXPECT_EQ(st.staging_error, std::nullopt);
        EXPECT_EQ(st.manual_pending, 0u);
    });
    expect_originals_intact({first, second, third});
}

TEST(StagingWorker, EmptyListIsDoneAtOnce) {
    StagingSession s;
    s.with_state([](InnerState& st) {
        st.is_seeding = true;
        st.seed_generation = 3;
    });
    run_staging_worker(s.app(), {}, s.staging(), std::make_shared<std::atomic<bool>>(false),
                       s.app().config().staging, false, 3);
    EXPECT_TRUE(s.log_has("staging worker: all files staged"));
    s.with_state([](InnerState& st) { EXPECT_TRUE(st.seed_all_staged); });
}

}  // namespace
}  // namespace korvane
