// The rules around the staging worker: sizes and their texts, the disk-room
// refusal, which files may be linked, the folder walk, and the exclusive
// creation of staged files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <optional>

#include "commands/sync/sources.h"
#include "commands/sync/staging.h"
#include "commands/sync/staging_internal.h"
#include "support/test_support.h"
#include "unique_fd.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace commands::sync;
using namespace std::chrono_literals;
using testing::read_file;
using testing::set_mtime;
using testing::TempDir;
using testing::write_file;

// Dates the file a minute back, well past the five whole seconds may_hard_link requires, so the
// worker treats it as settled and links rather than copies it.
void settle(const fs::path& path) {
    set_mtime(path, std::chrono::system_clock::now() - 60s);
}

// Uses lstat, so a symlink reports its own inode rather than its target's. A failed lstat records
// a failure and returns 0 from the zeroed struct. Equal inodes are how these tests tell a hard
// link from a copy.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// size_text picks the unit from the raw byte count in powers of 1000 and then rounds to one
// decimal. So 999,999 bytes is 999.999 kB, written "1000.0 kB" rather than moving up to MB. Below
// 1000 the count is written plainly as bytes, and TB is the largest unit, even for the 64-bit
// maximum.
TEST(SizeTextTest, DecimalUnitsWithOneDecimal) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1.0 kB"},
        {999'999, "1000.0 kB"},
        {1'000'000, "1.0 MB"},
        {1'500'000, "1.5 MB"},
        {999'999'999, "1000.0 MB"},
        {1'000'000'000, "1.0 GB"},
        {2'147'483'648ULL, "2.1 GB"},
        {3'000'000'000ULL, "3.0 GB"},
        {1'000'000'000'000ULL, "1.0 TB"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744.1 TB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(size_text(bytes), text) << bytes;
}

// Whole seconds with the fraction's trailing zeros dropped and no decimal point when there is
// none. Nanosecond precision is kept: 1ns is nine decimals.
TEST(DurationTextTest, SecondsWithTheirFraction) {
    EXPECT_EQ(duration_text(754250ms), "754.25s");
    EXPECT_EQ(duration_text(600s), "600s");
    EXPECT_EQ(duration_text(200ms), "0.2s");
    EXPECT_EQ(duration_text(1ns), "0.000000001s");
    EXPECT_EQ(duration_text(0ns), "0s");
}

// check_staging_room(folder, needed, usable) succeeds when usable is at least needed, so equal
// counts fit, zero against zero included.
TEST(StagingRoomTest, FitsWhenUsableCoversTheNeed) {
    EXPECT_TRUE(check_staging_room("/s", 5, 5));
    EXPECT_TRUE(check_staging_room("/s", 0, 0));
}

// A refusal is a QuotaExceeded error that is neither retryable nor tied to an HTTP status. Its
// message carries both sizes, the staging folder's path and the reserve written by size_text.
TEST(StagingRoomTest, RefusalNamesBothSizesTheFolderAndTheReserve) {
    auto refused = check_staging_room("/tmp/session/staging", 3'000'000'000ULL, 1'000'000'000ULL);
    ASSERT_FALSE(refused);
    const ToolError& error = refused.error();
    EXPECT_EQ(error.kind, ErrorKind::QuotaExceeded);
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.http_status);
    EXPECT_EQ(error.message,
              "Not enough disk space to upload this selection: it needs 3.0 GB, but only 1.0 GB "
              "is usable on the volume holding the upload staging folder (/tmp/session/staging). "
              "That is this computer's own disk, not the disk your data is on \u2014 files are "
              "copied there before they are uploaded. It is also less than the free space your "
              "file browser shows: 2.1 GB is always kept clear for the system, and a sync "
              "already running may be holding more. Free up space there, or upload fewer files "
              "at a time.");
    // The hint repeats only the advice, without sizes or the path.
    EXPECT_EQ(error.hint,
              "Free up space on this computer's disk, or upload fewer files at a time.");
}

// Two sizes that one decimal would write alike are written with as many
// decimals as it takes to tell them apart; others as ever.
TEST(StagingRoomTest, RefusalWritesItsTwoSizesApart) {
    // The two largest values stay apart at the seventeenth significant digit.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t needed;
        std::uint64_t usable;
        const char* sizes;
    };
    // 3.0 against 1.0 already differ at one decimal and are kept as they are. 1000 against 999
    // bytes differ by unit. 1001 against 1000 both read 1.0 kB, so both get three decimals.
    // 2,100,001 against 2,100,000 need six decimals, and the equal-looking 2.100000 is padded to
    // the same count. The 2,147,483,649 case shows kStagingReserve is 2,147,483,648 bytes.
    const Case cases[] = {
        {3'000'000'000ULL, 1'000'000'000ULL, "it needs 3.0 GB, but only 1.0 GB is usable"},
        {1'000, 999, "it needs 1.0 kB, but only 999 bytes is usable"},
        {2'150'000, 2'140'000, "it needs 2.15 MB, but only 2.14 MB is usable"},
        {2'100'001, 2'100'000, "it needs 2.100001 MB, but only 2.100000 MB is usable"},
        {1'001, 1'000, "it needs 1.001 kB, but only 1.000 kB is usable"},
        {2'147'483'649ULL, kStagingReserve,
         "it needs 2.147483649 GB, but only 2.147483648 GB is usable"},
        {kMax, kMax - 1,
         "it needs 18446744.07370955162 TB, but only 18446744.07370955161 TB is usable"},
    };
    for (const Case& c : cases) {
        auto refused = check_staging_room("/s", c.needed, c.usable);
        ASSERT_FALSE(refused) << c.needed;
        EXPECT_THAT(refused.error().message, ::testing::HasSubstr(c.sizes)) << c.needed;
        // The reserve in the text stays at one decimal however many the two sizes take.
        EXPECT_THAT(refused.error().message,
                    ::testing::HasSubstr("2.1 GB is always kept clear for the system"));
    }
}

// usable_bytes takes the reserve off the volume's free bytes and floors at zero instead of
// wrapping below it.
TEST(StagingRoomTest, UsableKeepsTheReserveFree) {
    EXPECT_EQ(usable_bytes(0), 0u);
    EXPECT_EQ(usable_bytes(kStagingReserve), 0u);
    EXPECT_EQ(usable_bytes(kStagingReserve + 7), 7u);
}

// drain_rate is none unless at least one whole millisecond was measured, which covers zero and
// negative spans. Otherwise it is drained bytes times 1000 over whole milliseconds, saturating at
// the 64-bit maximum. For example 3000 bytes in 2500 ms gives 1200 bytes per second. 1,999,999 ns
// counts as 1 ms, so 1000 bytes gives 1,000,000.
TEST(StallRuleTest, DrainRateIsBytesPerSecondOnceAMillisecondWasMeasured) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t drained;
        std::chrono::nanoseconds measured;
        std::optional<std::uint64_t> rate;
    };
    const Case cases[] = {
        {1'000'000, 0ns, std::nullopt},
        {1'000'000, 999'999ns, std::nullopt},  // under a whole millisecond
        {1'000'000, -5ms, std::nullopt},
        {0, 2s, 0},
        {1'000'000, 1ms, 1'000'000'000},
        {3'000, 2'500ms, 1'200},
        {1'000, 1'999'999ns, 1'000'000},  // whole milliseconds only
        {kMax, 1ms, kMax},                // saturates
        {kMax, 1000ms, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drain_rate(c.drained, c.measured), c.rate)
            << c.drained << " bytes in " << c.measured.count() << " ns";
    }
}

// stall_window divides the staged bytes by the measured rate, clamped to at most kAssumedRate. No
// rate, or a rate of zero, counts as kAssumedRate. The result is truncated to whole milliseconds,
// capped at kMaxStallWindow, and the grace is added after the cap. For example 1000 bytes at 3 per
// second is 333.333 s, so 333,333 ms plus 5 ms grace is 333,338 ms.
TEST(StallRuleTest, WindowIsTheDrainTimeAtAtMostTheAssumedRateCappedPlusTheGrace) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Expressed in milliseconds so it compares directly with stall_window's result and with cap +
    // 7ms.
    const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxStallWindow);
    struct Case {
        std::uint64_t staged;
        std::optional<std::uint64_t> rate;
        std::chrono::milliseconds grace;
        std::chrono::milliseconds window;
    };
    const Case cases[] = {
        {0, std::nullopt, 600'000ms, 600'000ms},
        {kAssumedRate, std::nullopt, 0ms, 1'000ms},  // none measured: the assumed rate
        {kAssumedRate, 0, 0ms, 1'000ms},             // nothing drained counts as none
        {kAssumedRate / 2, kAssumedRate / 4, 0ms, 2'000ms},
        {kAssumedRate, kAssumedRate * 100, 0ms, 1'000ms},  // a fast rate counts as the assumed
        {1'000, 3, 5ms, 333'338ms},                        // whole milliseconds, rounded down
        {kMax, 1, 0ms, cap},                               // capped, no overflow
        {kMax, std::nullopt, 7ms, cap + 7ms},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stall_window(c.staged, c.rate, c.grace), c.window)
            << c.staged << " bytes at " << (c.rate ? std::to_string(*c.rate) : "none");
    }
}

// may_hard_link requires a regular file reached without following a symlink. Its modification time
// must lie at least five whole seconds in the past. A time in the future, a missing path, a link
// or a FIFO all refuse.
TEST(HardLinkRuleTest, OnlySettledRegularFilesMayBeLinked) {
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    const fs::path file = dir.path() / "data.h5";
    write_file(file, "x");

    set_mtime(file, now - 4900ms);
    // The age is truncated to whole seconds before the comparison, so 4.9 s counts as 4.
    EXPECT_FALSE(may_hard_link(file, now)) << "4.9 s old is 4 whole seconds: may still grow";
    set_mtime(file, now - 5s);
    EXPECT_TRUE(may_hard_link(file, now));
    set_mtime(file, now + 10s);
    EXPECT_FALSE(may_hard_link(file, now)) << "a time in the future";

    const fs::path link = dir.path() / "link.h5";
    fs::create_symlink(file, link);
    // The link's target is settled, so the refusal comes from the link itself and not from the
    // target's age.
    settle(file);
    EXPECT_FALSE(may_hard_link(link, now));
    EXPECT_FALSE(may_hard_link(dir.path() / "missing", now));

    const fs::path pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    settle(pipe);
    EXPECT_FALSE(may_hard_link(pipe, now)) << "only a regular file is ever linked";
}

// weigh reports bytes, the total size, and cost, the bytes that must actually be copied into
// staging. A settled file on the staging folder's own device can be hard-linked and costs nothing.
// A fresh one costs its full size.
TEST(CostModelTest, LinkableFilesOnTheStagingVolumeCostNothing) {
    TempDir dir;
    const fs::path staging = dir.path() / "staging";
    fs::create_directory(staging);
    const fs::path settled = dir.path() / "settled.bin";
    const fs::path fresh = dir.path() / "fresh.bin";
    write_file(settled, std::string(1000, 'a'));
    write_file(fresh, std::string(300, 'b'));
    settle(settled);

    // What the model weighs these files at.
    const auto weigh = [](const CostModel& model, std::vector<SeedFile> files) {
        return model.weigh(files);
    };
    const auto cost = [&](const CostModel& model, const fs::path& source) {
        return weigh(model, {{source, "x"}}).cost;
    };
    // The temp folder and its staging subfolder share a device, so the model is keyed to that
    // device.
    const CostModel model = CostModel::for_staging(staging);
    ASSERT_EQ(model.kind(), CostModel::Kind::Device);
    EXPECT_EQ(cost(model, settled), 0u);
    EXPECT_EQ(cost(model, fresh), 300u);
    // A file that cannot be read adds nothing to the cost.
    EXPECT_EQ(cost(model, dir.path() / "missing"), 0u) << "unreadable files cost nothing";

    const std::vector<SeedFile> files{{settled, "a"}, {fresh, "b"}};
    EXPECT_EQ(weigh(model, files).cost, 300u);
    // A disabled or unknown model never credits a link, so every byte counts as copied.
    EXPECT_EQ(weigh(CostModel::disabled(), files).cost, 1300u);
    EXPECT_EQ(weigh(CostModel::unknown(), files).cost, 1300u);
    EXPECT_EQ(weigh(model, files).bytes, 1300u);

    // A staging folder that does not exist yields no device to compare against.
    EXPECT_EQ(CostModel::for_staging(dir.path() / "nowhere").kind(), CostModel::Kind::Unknown);
    // A model for a different device id never links, so even the settled file costs its whole
    // size.
    EXPECT_EQ(cost(CostModel::device(99), settled), 1000u) << "another device copies";
}

// The walk keeps regular files only, skipping file symlinks, folder symlinks and FIFOs. It leaves
// out a file whose own name starts with a dot or ends in .tmp, but keeps files inside a hidden
// folder. Destinations begin with the walked folder's own name and come back in byte order, which
// puts '.' before letters.
TEST(EnumerateTest, WalksSortedCountableRegularFilesUnderTheFolderName) {
    TempDir dir;
    const fs::path run = dir.path() / "run7";
    fs::create_directories(run / "a" / "deep");
    fs::create_directories(run / ".hidden_dir");
    write_file(run / "b.h5", "1");
    write_file(run / "a" / "z.txt", "2");
    write_file(run / "a" / "deep" / "x", "3");
    write_file(run / "a" / "c.h5", "4");
    write_file(run / ".secret", "5");
    write_file(run / "part.tmp", "6");
    write_file(run / ".hidden_dir" / "kept.txt", "7");
    fs::create_symlink(run / "b.h5", run / "link.h5");
    fs::create_directory_symlink(run / "a", run / "linkdir");
    ::mkfifo((run / "pipe").c_str(), 0600);

    const std::vector<SeedFile> expected{
        {run / ".hidden_dir" / "kept.txt", "run7/.hidden_dir/kept.txt"},
        {run / "a" / "c.h5", "run7/a/c.h5"},
        {run / "a" / "deep" / "x", "run7/a/deep/x"},
        {run / "a" / "z.txt", "run7/a/z.txt"},
        {run / "b.h5", "run7/b.h5"},
    };
    const auto found = enumerate_seed_files(run);
    EXPECT_EQ(found, expected);
    for (const auto& file : found) {
        // `below` is the length of the source path up to and including the walked folder and its
        // separator.
        EXPECT_EQ(file.source.substr(0, file.below), run.string() + "/") << "below the folder";
    }

    // A trailing separator names the same folder.
    auto with_slash = enumerate_seed_files(fs::path(run.string() + "/"));
    ASSERT_EQ(with_slash.size(), expected.size());
    EXPECT_EQ(with_slash[0].dest, "run7/.hidden_dir/kept.txt");
    // A folder that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(enumerate_seed_files(dir.path() / "missing").empty());
}

// guard_staging_empty counts files anywhere below the folder and ignores .tmp files that are still
// being written. It returns none when nothing is waiting, otherwise a message with singular or
// plural wording.
TEST(StagingFolderTest, GuardCountsWaitingFiles) {
    TempDir dir;
    EXPECT_EQ(guard_staging_empty(dir.path()), std::nullopt);
    write_file(dir.path() / "x.bin.tmp", "unfinished");
    EXPECT_EQ(guard_staging_empty(dir.path()), std::nullopt);
    write_file(dir.path() / "a", "1");
    EXPECT_EQ(guard_staging_empty(dir.path()),
              "1 file is still uploading. Wait for the queue to empty before starting Auto Sync.");
    fs::create_directory(dir.path() / "sub");
    write_file(dir.path() / "sub" / "b", "2");
    write_file(dir.path() / "sub" / "c", "3");
    EXPECT_EQ(guard_staging_empty(dir.path()),
              "3 files are still uploading. Wait for the queue to empty before starting Auto "
              "Sync.");
}

// ".tmp" is appended whenever the result stays within 255 bytes: 251 + 4 fits, 252 does not.
TEST(StagingFolderTest, TemporaryNameAddsTmpWhereItFits) {
    EXPECT_EQ(staging_temp_name("/s/run7/a/b.h5"), fs::path("/s/run7/a/b.h5.tmp"));
    EXPECT_EQ(staging_temp_name("/s/README"), fs::path("/s/README.tmp"));
    EXPECT_EQ(staging_temp_name("/s/x.tar.gz"), fs::path("/s/x.tar.gz.tmp"));
    const std::string fits(251, 'f');
    EXPECT_EQ(staging_temp_name("/s/" + fits), fs::path("/s/" + fits + ".tmp"));

    // A name with no room for the suffix: a short hidden one beside it, the
    // same for the same name, so two files of one name still meet there.
    for (const std::size_t length : {252u, 255u}) {
        const std::string name(length, 'n');
        const fs::path temp = staging_temp_name("/s/run/" + name);
        EXPECT_EQ(temp.parent_path(), fs::path("/s/run"));
        EXPECT_EQ(temp.extension(), ".tmp");
        EXPECT_LE(temp.filename().native().size(), 32u);
        // The short name is one the engine would not pick up as an upload.
        EXPECT_FALSE(is_engine_uploadable(temp));
        EXPECT_EQ(staging_temp_name("/s/run/" + name), temp);
        EXPECT_NE(staging_temp_name("/s/run/" + std::string(length, 'm')), temp);
    }
}

// Sources are reached as they were chosen. Below a walked folder, through
// the folder that was walked and never through a link; a path dropped
// directly as the user named it, links and all, but only the very file that
// was dropped. Nothing that is not a regular file is opened as one (a FIFO
// never blocks the open). Each case changes after the walk and the drop.
TEST(SourceFoldersTest, OpensOnlyTheRegularFileThatWasChosen) {
    // The first case's folder, link, pipe and swapped folder are all regular files at walk time.
    // They are swapped for other kinds only after the walk and the drop.
    TempDir dir;
    const fs::path top = dir.path() / "top";
    const fs::path elsewhere = dir.path() / "elsewhere";
    for (const char* name :
         {"sub/file.dat", "sub/folder", "sub/link.dat", "sub/pipe", "swapped/file.dat"}) {
        fs::create_directories((top / name).parent_path());
        write_file(top / name, "chosen");
    }
    fs::create_directories(elsewhere);
    write_file(elsewhere / "file.dat", "from outside the drop");
    fs::create_symlink(top / "sub" / "file.dat", dir.path() / "dropped.link");
    write_file(dir.path() / "replaced.dat", "dropped");
    ASSERT_EQ(::mkfifo((dir.path() / "dropped.pipe").c_str(), 0600), 0);

    const auto own = std::make_shared<const OwnFolders>();
    // The walk records the five regular files as they stand now.
    std::vector<SeedFile> files = enumerate_seed_files(top, own);
    ASSERT_EQ(files.size(), 5u);
    for (const auto& path : {top / "sub" / "file.dat", dir.path() / "dropped.link",
                             dir.path() / "replaced.dat", dir.path() / "dropped.pipe"}) {
        // A dropped path's destination is its own name alone, so top/sub/file.dat arrives as
        // "file.dat".
        add_dropped(path.string(), own, {}, files);
    }
    ASSERT_EQ(files.size(), 8u) << "a FIFO dropped is passed over at once";

    // Each of these steps puts something other than the walked regular file at a recorded path.
    fs::remove(top / "sub" / "folder");
    fs::create_directory(top / "sub" / "folder");
    fs::remove(top / "sub" / "link.dat");
    fs::create_symlink(top / "sub" / "file.dat", top / "sub" / "link.dat");
    fs::remove(top / "sub" / "pipe");
    ASSERT_EQ(::mkfifo((top / "sub" / "pipe").c_str(), 0600), 0);
    fs::rename(top / "swapped", dir.path() / "parked");
    // The walked path now leads through a folder symlink to a different file with different
    // content.
    fs::create_directory_symlink(elsewhere, top / "swapped");
    // Kept elsewhere, so that the new file cannot take its inode number.
    fs::rename(dir.path() / "replaced.dat", dir.path() / "replaced.old");
    write_file(dir.path() / "replaced.dat", "another file under the dropped name");

    // By destination; none: passed over.
    const std::map<std::string, std::optional<std::string>> expected{
        {"top/sub/file.dat", "chosen"},
        {"top/sub/folder", std::nullopt},
        {"top/sub/link.dat", std::nullopt},
        {"top/sub/pipe", std::nullopt},
        {"top/swapped/file.dat", std::nullopt},
        {"file.dat", "chosen"},
        {"dropped.link", "chosen"},  // dropped: the user's link
        {"replaced.dat", std::nullopt},
    };
    // Passing over is reported as success holding no value, and only a real failure is an error.
    for (const SeedFile& file : files) {
        // A fresh opener each time: nothing carries over from a folder held
        // open for the file before.
        SourceFolders sources;
        auto opened = sources.open(file);
        ASSERT_TRUE(opened) << file.source << ": " << opened.error();
        const auto& content = expected.at(file.dest);
        ASSERT_EQ(opened->has_value(), content.has_value()) << file.dest;
        if (!content) continue;
        char buffer[64] = {};
        // Every expected content is shorter than the 64-byte buffer, so one read returns it whole.
        const ssize_t n = ::read((*opened)->fd.get(), buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), *content)
            << file.dest;
    }

    // A source that has vanished is an error carrying errno ENOENT, not a pass-over.
    fs::remove(top / "sub" / "file.dat");
    SourceFolders sources;
    // files.front() is top/sub/file.dat, first in the walk's byte order.
    auto missing = sources.open(files.front());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}

// Nothing of a process's entries in /proc is taken, reached directly, by a
// link whose way passes through them (wherever it ends), by a folder walk
// or by a source without a dropped root, whether or not the application's
// own folders are given to judge by.
TEST(SourceFoldersTest, ProcessEntriesAreNeverTakenWithoutTheOwnFolders) {
    // With no own folders given (nullptr), a drop is refused whenever its path, or any link along
    // the way, passes through a process's /proc entries.
    TempDir dir;
    write_file(dir.path() / "open.dat", "a file this process has open");
    const UniqueFd open_file(::open((dir.path() / "open.dat").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open_file.valid());
    // This descriptor stays open for the whole test, so the /proc path exists while it is checked.
    const std::string descriptor = "/proc/self/fd/" + std::to_string(open_file.get());
    fs::create_symlink(descriptor, dir.path() / "descriptor.link");
    fs::create_symlink("/proc/self/cwd", dir.path() / "cwd.link");

    for (const std::string& path :
         {std::string("/proc/self/environ"), descriptor, (dir.path() / "descriptor.link").string(),
          (dir.path() / "cwd.link").string(), std::string("/proc/self")}) {
        std::vector<SeedFile> files;
        add_dropped(path, nullptr, {}, files);
        EXPECT_EQ(files.size(), 0u) << path;
    }
    // A walk under the process's fdinfo folder yields nothing.
    EXPECT_EQ(enumerate_seed_files("/proc/self/fdinfo", nullptr).size(), 0u);

    SourceFolders sources;
    for (const char* source : {"/proc/self/environ", "/proc/thread-self/status"}) {
        // Opening such a source directly is a pass-over, not an error.
        auto opened = sources.open(SeedFile{source, "taken.txt"});
        ASSERT_TRUE(opened) << source;
        EXPECT_FALSE(opened->has_value()) << source;
    }
    // The system-wide files there are no process's.
    std::vector<SeedFile> files;
    add_dropped("/proc/version", nullptr, {}, files);
    EXPECT_EQ(files.size(), 1u);
}

// The fixture stages one source file, the text "original bytes", into a fresh staging folder
// beside it and drives the worker's steps one at a time.
class StageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        staging_ = dir_.path() / "staging";
        fs::create_directory(staging_);
        source_ = dir_.path() / "orig" / "data.h5";
        fs::create_directories(source_.parent_path());
        write_file(source_, "original bytes");
    }

    // The worker's steps up to the rename, deciding linkability now: none
    // when the temporary name is taken.
    TextResult<std::optional<PreparedFile>> prepare(
        const fs::path& dest, std::uint64_t room = std::numeric_limits<std::uint64_t>::max()) {
        // The temporary name is reported as taken by returning success with no PreparedFile.
        const SeedFile file{source_, dest};
        const auto now = std::chrono::system_clock::now();
        PreparedFile prepared;
        // Linkability is decided at this moment, so the tests control it through the source's
        // modification time.
        if (source_facts(sources_, file, now).linkable) {
            auto made = staging_dir().link(file, *sources_.locate(file), prepared, now);
            if (!made) return std::unexpected(made.error());
            if (*made == Made::NameTaken) return std::nullopt;
            // Any other outcome of the link attempt falls through to a copy.
            if (*made == Made::Ready) return prepared;
        }
        auto opened = sources_.open(file);
        if (!opened || !*opened) return std::unexpected(std::string("source not opened"));
        // Kept in a member so the open source outlives this call.
        opened_ = std::move(**opened);
        // Clears anything the link attempt wrote, so the copy starts from an empty PreparedFile.
        prepared = PreparedFile();
        auto made = staging_dir().create(file, opened_, prepared);
        if (!made) return std::unexpected(made.error());
        if (*made == Made::NameTaken) return std::nullopt;
        // The claim is capped at `room` bytes, so a test can give less room than the source needs;
        // the default is unlimited.
        RoomClaim claim([] { return std::numeric_limits<std::uint64_t>::max(); }, room);
        auto filled = staging_dir().fill(prepared, file, opened_, claim);
        if (!filled) return std::unexpected(filled.error());
        return prepared;
    }

    // publish returns true when the file was renamed into its final name. It returns false when
    // that name was already taken, with the temporary file removed, and an error for any other
    // failure.
    TextResult<bool> publish(const PreparedFile& file) { return staging_dir().publish(file); }

    // Opened once and kept, so a test can open the handle before removing the staging folder.
    StagingDir& staging_dir() {
        if (!dir_handle_) dir_handle_.emplace(staging_);
        return *dir_handle_;
    }

    TempDir dir_;
    fs::path staging_;
    fs::path source_;
    SourceFolders sources_;
    OpenSource opened_;
    std::optional<StagingDir> dir_handle_;
};

TEST_F(StageFileTest, SettledFileIsLinkedThenRenamed) {
    settle(source_);
    auto prepared = prepare("run/data.h5");
    ASSERT_TRUE(prepared && *prepared);
    EXPECT_TRUE((*prepared)->linked);
    EXPECT_EQ((*prepared)->temp, staging_ / "run" / "data.h5.tmp");
    // A shared inode shows a hard link to the original rather than a copy.
    EXPECT_EQ(inode_of((*prepared)->temp), inode_of(source_));
    ASSERT_EQ(publish(**prepared), true);
    EXPECT_FALSE(fs::exists(staging_ / "run" / "data.h5.tmp"));
    EXPECT_EQ(inode_of(staging_ / "run" / "data.h5"), inode_of(source_));
}

TEST_F(StageFileTest, FreshFileIsCopied) {
    ::chmod(source_.c_str(), 0640);
    auto prepared = prepare("data.h5");
    ASSERT_TRUE(prepared && *prepared);
    EXPECT_FALSE((*prepared)->linked);
    EXPECT_NE(inode_of((*prepared)->temp), inode_of(source_));
    ASSERT_EQ(publish(**prepared), true);
    EXPECT_EQ(read_file(staging_ / "data.h5"), "original bytes");
    // The 0640 mode set on the source carries over to the copy.
    EXPECT_EQ(fs::status(staging_ / "data.h5").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(StageFileTest, LargeCopyKeepsEveryByte) {
    // Over nine megabytes with varying bytes, so a chunk lost, repeated or misplaced in the copy
    // changes the result.
    std::string big(9 * 1024 * 1024 + 17, '\0');
    for (std::size_t k = 0; k < big.size(); ++k)
        big[k] = static_cast<char>(k * 131 % 251);
    write_file(source_, big);
    auto prepared = prepare("big");
    ASSERT_TRUE(prepared && *prepared);
    ASSERT_EQ(publish(**prepared), true);
    EXPECT_EQ(read_file(staging_ / "big"), big);
}

// A source whose size reads 0 while it holds text (the system's own files)
// is read to its end, but never past the room there is for it.
TEST_F(StageFileTest, ASourceSizedZeroIsReadToItsEndWithinTheRoom) {
    // This file's reported size is 0, yet it holds text.
    source_ = "/proc/version";
    const std::string version = read_file(source_);
    ASSERT_GT(version.size(), 16u);
    // Exactly its own length in room is enough.
    auto whole = prepare("version", version.size());
    ASSERT_TRUE(whole && *whole) << (whole ? "name taken" : whole.error());
    ASSERT_EQ(publish(**whole), true);
    EXPECT_EQ(read_file(staging_ / "version"), version);

    // One byte less room fails with the disk-room refusal, prefixed with the source's path.
    auto cut = prepare("cut", version.size() - 1);
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error(), ::testing::StartsWith(
                                 "Failed to stage /proc/version: Not enough disk space to upload "
                                 "this selection: it needs "));
}

// Another worker's file on its way in, under the same temporary name, is never
// opened: it may be a hard link to someone's original.
TEST_F(StageFileTest, TakenTemporaryNameIsNeverOpened) {
    const fs::path other_original = dir_.path() / "other.h5";
    write_file(other_original, "someone else's original");
    // The occupant shares an inode with an unrelated original, so opening or writing it would
    // change that original.
    fs::create_hard_link(other_original, staging_ / "data.h5.tmp");

    // Both the copy path and the link path must report the name as taken.
    for (const bool settled : {false, true}) {
        if (settled) settle(source_);
        auto prepared = prepare("data.h5");
        ASSERT_TRUE(prepared);
        EXPECT_FALSE(*prepared) << "the name is taken; settled=" << settled;
    }
    EXPECT_EQ(read_file(other_original), "someone else's original");
    EXPECT_EQ(inode_of(staging_ / "data.h5.tmp"), inode_of(other_original));
    EXPECT_FALSE(fs::exists(staging_ / "data.h5"));
}

TEST_F(StageFileTest, FileWaitingUnderTheFinalNameIsNeverReplaced) {
    write_file(staging_ / "data.h5", "not yet uploaded");
    // The first pass copies and the second links, and both are refused at the rename.
    for (const bool settled : {false, true}) {
        if (settled) settle(source_);
        auto prepared = prepare("data.h5");
        ASSERT_TRUE(prepared && *prepared);
        EXPECT_EQ(publish(**prepared), false) << "settled=" << settled;
        EXPECT_EQ(read_file(staging_ / "data.h5"), "not yet uploaded");
        EXPECT_FALSE(fs::exists(staging_ / "data.h5.tmp"));
    }
    EXPECT_EQ(read_file(source_), "original bytes");
}

// The final name taken between the copy and the rename: the rename refuses,
// the worker's own temporary file goes, the waiting file stays as it was.
TEST_F(StageFileTest, RenameNeverReplacesAFileThatAppearedMeanwhile) {
    settle(source_);
    // The staged file is ready before the final name is taken.
    auto prepared = prepare("data.h5");
    ASSERT_TRUE(prepared && *prepared);
    write_file(staging_ / "data.h5", "arrived meanwhile");
    EXPECT_EQ(publish(**prepared), false);
    EXPECT_EQ(read_file(staging_ / "data.h5"), "arrived meanwhile");
    EXPECT_FALSE(fs::exists(staging_ / "data.h5.tmp"));
    EXPECT_EQ(read_file(source_), "original bytes");
}

TEST_F(StageFileTest, FolderStandingAtTheNameFailsTheFinalStep) {
    // A folder at the final name is an error, not a refusal, and the message names the target
    // path.
    fs::create_directories(staging_ / "data.h5");
    auto prepared = prepare("data.h5");
    ASSERT_TRUE(prepared && *prepared);
    auto published = publish(**prepared);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(),
              "Failed to finalise " + (staging_ / "data.h5").string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(staging_ / "data.h5.tmp"));
}

// Missing folders are made on the way, and made again when one that was
// found for an earlier file has gone since (the engine tidies up).
TEST_F(StageFileTest, MissingFoldersAreMadeOnTheWay) {
    for (const bool settled : {false, true}) {
        if (settled) settle(source_);
        for (const char* dest : {"a/b/first.h5", "a/b/second.h5"}) {
            // Copy and link runs use separate roots, c/ and l/. Each file and its folder are
            // removed after publishing, so the second file finds a/b gone and must make it again.
            auto prepared = prepare(std::string(settled ? "l/" : "c/") + dest);
            ASSERT_TRUE(prepared && *prepared) << dest;
            ASSERT_EQ(publish(**prepared), true);
            const fs::path staged = (*prepared)->target;
            EXPECT_EQ(read_file(staged), "original bytes");
            fs::remove(staged);
            fs::remove(staged.parent_path());
        }
    }
}

TEST_F(StageFileTest, AFileWhereAFolderIsNeededFailsAsAFolderFailure) {
    // A regular file sits where the destination needs a folder.
    write_file(staging_ / "blocker", "a file where a folder is needed");
    for (const bool settled : {false, true}) {
        if (settled) settle(source_);
        auto blocked = prepare("blocker/data.h5");
        ASSERT_FALSE(blocked);
        EXPECT_THAT(blocked.error(), ::testing::StartsWith("Failed to create dir: "));
    }
    // The failed folder creation never touches the file that blocked it.
    EXPECT_EQ(read_file(staging_ / "blocker"), "a file where a folder is needed");
}

// The staging folder goes with the session and is never made again: staging
// into one that has gone fails.
TEST_F(StageFileTest, AStagingFolderThatHasGoneIsNotMadeAgain) {
    // Opens the staging handle first, so the later failure comes from the removed folder and not
    // from opening the handle.
    staging_dir();
    fs::remove(staging_);
    auto prepared = prepare("run/data.h5");
    ASSERT_FALSE(prepared);
    EXPECT_THAT(prepared.error(), ::testing::StartsWith("Failed to create dir: "));
    EXPECT_FALSE(fs::exists(staging_));
}

}  // namespace
}  // namespace korvane
