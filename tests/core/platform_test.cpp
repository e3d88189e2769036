/*
 * Checks platform helpers and text utilities against the real system: the data folder chosen from
 * XDG_DATA_HOME or HOME, the executables of running processes looked up by pid, a volume's free
 * space and the disk module's wrapper around it, raising the soft open-file limit, and launching
 * the default opener. Tests swap environment variables with ScopedEnv and put a shell-script
 * xdg-open first on PATH. That script writes what it was given into a file, which the test polls
 * with wait_until because the launching call does not wait for the opener. The text tests cover
 * Unicode trimming, UTF-8 prefixes that respect character boundaries, validity checks and lossy
 * conversion.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include "disk.h"
#include "file_limits.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "text.h"
#include "unique_fd.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(PlatformTest, AppDataDirFollowsXdgThenHome) {
    testing::TempDir dir;
    {
        testing::ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
        testing::ScopedEnv home("HOME", "/home/someone");
        // An absolute XDG_DATA_HOME wins over HOME, and the application folder name is appended to
        // it.
        EXPECT_EQ(platform::app_data_dir(), dir.path() / "xdg" / "cloud.korvane.uploader");
    }
    {
        // A relative XDG_DATA_HOME is ignored, so the path falls back to HOME with .local/share
        // appended.
        testing::ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
        testing::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(platform::app_data_dir(),
                  fs::path("/home/someone/.local/share/cloud.korvane.uploader"));
    }
    {
        testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        testing::ScopedEnv home("HOME", std::nullopt);
        // With neither variable set the result is an error, not a folder guessed some other way.
        EXPECT_FALSE(platform::app_data_dir());
    }
}

TEST(PlatformTest, ExecutablesOfThisAndOtherProcesses) {
    auto self = platform::current_exe();
    ASSERT_TRUE(self) << self.error();
    EXPECT_EQ(self->filename(), "core_platform_test");
    EXPECT_EQ(platform::process_exe(static_cast<std::uint32_t>(::getpid())), *self);

    testing::ReapedChild child({"/bin/sleep", "30"});
    // The child runs the test binary until its exec, so poll until the reported executable becomes
    // sleep.
    ASSERT_TRUE(testing::wait_until([&] {
        auto exe = platform::process_exe(static_cast<std::uint32_t>(child.pid()));
        return exe && exe->filename() == "sleep";
    }));

    // None of these name a process: 0, a value above the largest pid, and one that would be -1 if
    // it were cast to a signed pid.
    for (std::uint32_t pid : {0u, 2147483648u, 4294967295u}) {
        EXPECT_FALSE(platform::process_exe(pid)) << pid;
    }
}

TEST(PlatformTest, FreeBytesOfAVolume) {
    testing::TempDir dir;
    auto bytes = platform::volume_free_bytes(dir.path());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_GT(*bytes, 0u);
    // The error carries only the system's message, without the path.
    EXPECT_EQ(platform::volume_free_bytes(dir.path() / "missing").error(),
              "No such file or directory");

    // The disk module asks about a file's parent and names the path in its errors.
    testing::write_file(dir.path() / "file", "x");
    // A regular file is accepted, because the disk module asks about the file's parent folder.
    EXPECT_TRUE(disk::free_bytes(dir.path() / "file"));
    EXPECT_EQ(disk::free_bytes(dir.path() / "missing").error(),
              "could not read free space for " + (dir.path() / "missing").string() +
                  ": No such file or directory");
}

TEST(PlatformTest, OpenFileLimitIsRaisedToTheTarget) {
    auto limit = limits::open_file_limit();
    ASSERT_TRUE(limit);
    const std::uint64_t hard = limit->second;
    // The target is the smaller of the hard limit and kOpenFileTarget. For example, with a hard
    // limit of 1024 and a larger kOpenFileTarget, the target is 1024, the soft limit is set to
    // 1023, and raising it reports (true, 1024).
    const std::uint64_t target = std::min<std::uint64_t>(hard, limits::kOpenFileTarget);
    // Lowering the soft limit to target - 1 needs that value to be at least 1.
    if (target < 2) GTEST_SKIP() << "hard limit too low to test";

    // The soft limit is put one below the target, so that raise_open_file_limit has something to
    // do.
    ASSERT_TRUE(platform::set_open_file_limit(target - 1, hard));
    EXPECT_EQ(limits::raise_open_file_limit(), std::make_pair(true, target));
    EXPECT_EQ(limits::open_file_limit()->first, target);
    // Already at the target: nothing to do.
    EXPECT_EQ(limits::raise_open_file_limit(), std::make_pair(false, target));
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim(" \t\n key \r\n"), "key");
    // The non-breaking space, em space and ideographic space count as white space as well.
    EXPECT_EQ(text::trim("\u00A0\u2003key\u3000"), "key");
    EXPECT_EQ(text::trim("   "), "");
    EXPECT_EQ(text::trim_start("  a b  "), "a b  ");
    EXPECT_EQ(text::trim_end("  a b  "), "  a b");
    // Letters outside ASCII at the edges are kept, because their bytes are not mistaken for
    // spaces.
    EXPECT_EQ(text::trim("\u00E9t\u00E9"), "\u00E9t\u00E9");
}

TEST(TextTest, PrefixNeverSplitsACharacter) {
    const std::string text = std::string(199, 'a') + "\u00E9tail";  // é spans bytes 199 and 200
    // A limit of 200 would split é in half, so the whole character is dropped and 199 bytes
    // remain; a limit of 201 keeps it.
    EXPECT_EQ(text::utf8_prefix(text, 200), std::string(199, 'a'));
    EXPECT_EQ(text::utf8_prefix(text, 201), std::string(199, 'a') + "\u00E9");
    EXPECT_EQ(text::utf8_prefix("short", 200), "short");
}

TEST(TextTest, ValidityAndLossyConversion) {
    EXPECT_TRUE(text::is_valid_utf8("plain \u00E9 \U0001F600"));
    EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xE2\x82"));      // cut short
    EXPECT_EQ(text::to_utf8_lossy("a\xFF"
                                  "b"),
              "a\uFFFD"
              "b");
    // A truncated sequence at the end becomes a single replacement character, not one per byte.
    EXPECT_EQ(text::to_utf8_lossy("a\xE2\x82"), "a\uFFFD");
    // Counts characters, not bytes: these are 5 bytes but 3 characters.
    EXPECT_EQ(text::char_count("\u00E9\u00E9x"), 3u);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(PlatformOpenTest, OpenerRunsWithoutBeingWaitedFor) {
    testing::TempDir dir;
    const auto record = dir.path() / "opened";
    const auto opener = dir.path() / "xdg-open";
    // A viewer that stays open for a long time: the call must not wait for it.
    // (Its output is detached so the test's own pipes close when the test ends.)
    testing::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() +
                                    "'\nexec sleep 20 </dev/null >/dev/null 2>&1\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

    const auto started = std::chrono::steady_clock::now();
    // A path containing a space reaches the opener as one argument, as the recorded $1 shows.
    ASSERT_TRUE(platform::open_with_default_app("/tmp/some file.log"));
    // Returns well within 2 s even though the script goes on to sleep for 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(
        testing::wait_until([&] { return testing::read_file(record) == "/tmp/some file.log"; }));
}

TEST(PlatformOpenTest, ALinkGoesToTheOpenerAndNothingItCouldTakeForAnOption) {
    testing::TempDir dir;
    const auto record = dir.path() / "opened";
    const auto opener = dir.path() / "xdg-open";
    testing::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

    // An empty string, option-like text, a link with a leading space and a plain path are all
    // refused.
    for (const std::string refused : {"", "-a", "--help", " https://x.example/", "/etc/passwd"}) {
        EXPECT_FALSE(platform::open_in_browser(refused)) << refused;
    }
    const std::string link = "https://help.korvane.cloud/en/article/x?a=1&b=2";
    ASSERT_TRUE(platform::open_in_browser(link));
    // The script appends, so a record holding exactly one line shows that none of the refused
    // strings ever reached the opener.
    ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(record) == link + "\n"; }));
}

TEST(PlatformOpenTest, TheOpenerHoldsNoDescriptorButTheStandardOnes) {
    testing::TempDir dir;
    const auto listing = dir.path() / "descriptors";
    const auto opener = dir.path() / "xdg-open";
    testing::write_file(opener, "#!/bin/sh\nls -l /proc/self/fd > '" + listing.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    // What other parts of the process open without close-on-exec, as some
    // libraries do.
    const UniqueFd file(::open(opener.c_str(), O_RDONLY));
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd read_end(ends[0]), write_end(ends[1]);
    ASSERT_TRUE(file.valid() && socket.valid());

    // Unlike open_with_default_app, this call finishes before the listing is read and reports the
    // opener's exit code.
    const auto ran = platform::run_default_opener("/tmp/some file.log");
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->code, 0);
    // Each line "... N -> target"; the listing's own descriptor, open on
    // the folder it lists, is there too.
    std::map<int, std::string> held;
    std::istringstream lines(testing::read_file(listing));
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // The descriptor number is the last space-separated word before the arrow.
        const auto name = line.rfind(' ', arrow - 1);
        held[std::stoi(line.substr(name + 1, arrow - name - 1))] = line.substr(arrow + 4);
    }
    // Drops the descriptor that ls itself holds on the /proc/.../fd folder it is listing.
    std::erase_if(held, [](const auto& entry) {
        return entry.first > 2 && entry.second.starts_with("/proc/") &&
               entry.second.ends_with("/fd");
    });
    std::vector<int> numbers;
    for (const auto& [number, target] : held)
        numbers.push_back(number);
    // Only the standard descriptors remain, so none of the three opened above reached the opener.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << testing::read_file(listing);
}

TEST(PlatformOpenTest, NoOpenerIsAnError) {
    testing::TempDir dir;
    // PATH holds only an empty folder, so no xdg-open can be found.
    testing::ScopedEnv path("PATH", dir.path().string());
    EXPECT_FALSE(platform::open_with_default_app("/tmp/x.log"));
}

}  // namespace
}  // namespace korvane
