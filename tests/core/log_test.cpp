/*
 * Checks the app log: the form of one line, entries appended to uploader.log in the run's log
 * directory, and get_sync_log, which joins that log with the engine's stdout and stderr logs into
 * three headed sections. The log directory exists only after paths::init, so tests that write logs
 * call it on a TestHome first; without it entries are dropped and every section says so.
 * read_log_section turns a failed read, including a file over its size bound, into one line inside
 * the section rather than an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "commands/sync.h"
#include "commands/sync/log.h"
#include "paths.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using commands::sync::get_sync_log;
using commands::sync::log_entry;

TEST(AppLogTest, LineFormat) {
    // The timestamp goes in brackets and one newline is appended; a newline inside the text is
    // kept, so such an entry spans two lines.
    EXPECT_EQ(commands::sync::log_line(1'700'000'000, "daemon: hello"),
              "[1700000000] daemon: hello\n");
    EXPECT_EQ(commands::sync::log_line(0, "a\nb"), "[0] a\nb\n");
}

TEST(AppLogTest, EntriesAreAppendedToTheRunsLog) {
    testing::TestHome home;
    auto session = paths::init(home.app_data());
    ASSERT_TRUE(session);
    const fs::path log = *paths::log_dir() / "uploader.log";
    testing::write_file(log, "[1] earlier\n");

    log_entry("staging worker: all files staged");
    log_entry("second");
    const std::string text = testing::read_file(log);
    // Timestamps vary, so they are matched as digits; the earlier content stays first and entries
    // follow in call order.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("\\[1\\] earlier\n\\[[0-9]+\\] staging worker: all files staged\n"
                         "\\[[0-9]+\\] second\n")))
        << text;
}

TEST(AppLogTest, NothingIsWrittenWithoutALogDirectory) {
    testing::TestHome home;  // no session: no log directory
    log_entry("dropped");
    // With no session, log_entry creates no directories at all.
    EXPECT_FALSE(fs::exists(home.quarn()));
    // Without a log directory the headers carry no path.
    const std::string expected =
        "=== Uploader Log ===\n(no session directory; nothing was logged)\n"
        "=== korvane_sync stdout ===\n(no session directory; nothing was logged)\n"
        "=== korvane_sync stderr ===\n(no session directory; nothing was logged)\n";
    EXPECT_EQ(get_sync_log(), expected);
}

TEST(AppLogTest, SyncLogJoinsThreeSections) {
    testing::TestHome home;
    ASSERT_TRUE(paths::init(home.app_data()));
    const fs::path dir = *paths::log_dir();
    testing::write_file(dir / "uploader.log", "[5] app line\n");
    testing::write_file(dir / "engine.stdout.log", "received configuration\n");
    testing::write_file(dir / "engine.stderr.log", std::string("bad \xFF\xFE bytes\n"));

    const std::string text = get_sync_log();
    // With a log directory each header names its file and each read section ends with a blank
    // line; the stderr file holds bytes that are not valid UTF-8, so only the start and the end of
    // its "not readable" line are fixed.
    const std::string expected_start =
        "=== Uploader Log (" + (dir / "uploader.log").string() + ") ===\n[5] app line\n\n" +
        "=== korvane_sync stdout (" + (dir / "engine.stdout.log").string() +
        ") ===\nreceived configuration\n\n" + "=== korvane_sync stderr (" +
        (dir / "engine.stderr.log").string() + ") ===\n(korvane_sync stderr not readable: ";
    EXPECT_TRUE(text.starts_with(expected_start)) << text;
    EXPECT_TRUE(text.ends_with(")\n")) << text;
    EXPECT_EQ(text.find("\xFF"), std::string::npos) << "invalid bytes are not shown";
}

TEST(AppLogTest, MissingOrFolderEngineLogIsNotReadable) {
    testing::TestHome home;
    ASSERT_TRUE(paths::init(home.app_data()));
    const fs::path path = *paths::log_dir() / "engine.stdout.log";
    // The reason shown is the system's error text for the failed open.
    EXPECT_EQ(commands::sync::read_log_section("korvane_sync stdout", path),
              "=== korvane_sync stdout (" + path.string() +
                  ") ===\n(korvane_sync stdout not readable: No such file or directory)\n");
    // A read that fails once the file is open is told the same way.
    fs::create_directories(path / "kept");
    // create_directories made path itself a directory, so opening succeeds and the read fails.
    EXPECT_EQ(commands::sync::read_log_section("korvane_sync stdout", path),
              "=== korvane_sync stdout (" + path.string() +
                  ") ===\n(korvane_sync stdout not readable: Is a directory)\n");
}

// The logs are never trimmed: the view reads one only up to its bound.
TEST(AppLogTest, LogLargerThanTheViewShowsIsNotRead) {
    testing::TestHome home;
    ASSERT_TRUE(paths::init(home.app_data()));
    const fs::path path = *paths::log_dir() / "uploader.log";
    testing::write_file(path, "[1] first line\n");
    // 16 << 20 is 16,777,216, so one byte more puts the file past the bound; the 4,096 limit on
    // the section shows its contents were never read.
    fs::resize_file(path, (16u << 20) + 1);
    const std::string section = commands::sync::read_log_section("Uploader Log", path);
    ASSERT_LT(section.size(), 4'096u) << "the log was read whole";
    EXPECT_EQ(section, "=== Uploader Log (" + path.string() +
                           ") ===\n(Uploader Log not readable: larger than 16,777,216 bytes)\n");
}

}  // namespace
}  // namespace korvane
