// The engine configuration files: their exact bytes, and paths that come back
// unchanged when the file is parsed as TOML.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <string>

#include "commands/sync/config.h"
#include "support/fake_engine.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace sync = commands::sync;
using testing::EngineSession;
using testing::read_file;

// Replaces every occurrence of from with to. The search resumes just past the inserted text, so
// text that to brings in is not replaced again. Example: replace_all("ab", "a", "aa") replaces at
// 0 to give "aab", searches again from 2, finds nothing and returns "aab".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Expected daemon.conf with STUBS and RAW as placeholders that the tests replace with the
// session's stubs directory and the raw folder. Tables come in name order with a blank line
// between them, and only raw carries confirmation_delay.
constexpr std::string_view kDaemonConf = R"([folder.auxiliary]
path = "STUBS/auxiliary"
delete_after_upload = false

[folder.metadata]
path = "STUBS/metadata"
delete_after_upload = false

[folder.processed]
path = "STUBS/processed"
delete_after_upload = false

[folder.raw]
path = "RAW"
delete_after_upload = true
confirmation_delay = "1s"

[folder.work]
path = "STUBS/work"
delete_after_upload = false
)";

TEST(EngineConfig, DaemonConfIsWrittenByteForByte) {
    EngineSession session;
    const auto& paths = session.paths();
    // true gives the raw folder delete_after_upload = true. The result is the path written: the
    // session's config directory joined with the given file name.
    auto written =
        sync::write_sync_config(paths.staging.string(), true, "1s", "daemon.conf", paths);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, paths.config / "daemon.conf");

    std::string expected = replace_all(std::string(kDaemonConf), "STUBS", paths.stubs.string());
    expected = replace_all(expected, "RAW", paths.staging.string());
    EXPECT_EQ(read_file(*written), expected);
}

TEST(EngineConfig, AutoConfIsWrittenByteForByte) {
    EngineSession session;
    const auto& paths = session.paths();
    const std::string folder = (session.home().root() / "lab data").string();
    auto written = sync::write_sync_config(folder, false, "5s", "auto.conf", paths);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, paths.config / "auto.conf");

    std::string expected = replace_all(std::string(kDaemonConf), "STUBS", paths.stubs.string());
    expected = replace_all(expected, "RAW", folder);
    // The auto file differs only in the raw table: deletion is off and the delay is the 5s passed
    // in.
    expected = replace_all(expected, "delete_after_upload = true\nconfirmation_delay = \"1s\"",
                           "delete_after_upload = false\nconfirmation_delay = \"5s\"");
    EXPECT_EQ(read_file(*written), expected);
}

TEST(EngineConfig, WriteFailureNamesTheCause) {
    EngineSession session;
    // A directory where the file should go makes the write fail, and the error ends with the
    // system's message for that failure.
    fs::create_directory(session.paths().config / "daemon.conf");
    auto written = sync::write_sync_config("/data", true, "1s", "daemon.conf", session.paths());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to write sync config: Is a directory");
}

TEST(EngineConfig, MissingSessionFoldersAreRecreatedBeforeWriting) {
    EngineSession session;
    // With config and one stubs folder removed, writing must recreate both instead of failing.
    fs::remove_all(session.paths().config);
    fs::remove_all(session.paths().stubs / "work");
    auto written = sync::write_sync_config("/data", true, "1s", "daemon.conf", session.paths());
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(fs::is_directory(session.paths().stubs / "work"));
    EXPECT_TRUE(fs::is_regular_file(*written));
}

// On this system a backslash is an ordinary character of a file name: the
// engine must be pointed at exactly the folder the user chose.
TEST(EngineConfig, PathsComeBackUnchangedWhenParsed) {
    // The stubs path holds an apostrophe, double quotes and a backslash, so the work path derived
    // from it must be escaped too.
    const SessionPaths paths{
        .session_dir = "/s",
        .staging = "/s/staging",
        .stubs = "/home/o'neil \"q\"\\stubs",
        .config = "/s/config",
        .engine_stdout_log = "/l/engine.stdout.log",
        .engine_stderr_log = "/l/engine.stderr.log",
    };
    // Each folder name has characters that a TOML basic string must escape (quotes, backslashes,
    // tab, newline, carriage return, bell, escape, delete, backspace, form feed), or non-ASCII
    // text that must pass through as it is.
    const std::string cases[] = {
        "/data/run 7",           "/data/say \"cheese\"",
        "/data/back\\slash\\",   "C:\\Users\\lab\\raw",
        "/données/測定/🧪", "/data/tab\there/new\nline/cr\rbell\a/esc\x1b/del\x7f/bs\bff\f",
        "/data/\"mixed\\\" é",
    };
    for (const auto& folder : cases) {
        SCOPED_TRACE(folder);
        const std::string text = sync::build_sync_config(folder, true, "1s", paths).to_toml();
        toml::table parsed;
        try {
            parsed = toml::parse(text);
        } catch (const toml::parse_error& error) {
            // A parse failure fails this case with the parser's description and the generated
            // text.
            FAIL() << error.description() << "\n" << text;
        }
        // Equality after parsing shows that every character was written in a form the parser
        // decodes back to the same string.
        EXPECT_EQ(parsed["folder"]["raw"]["path"].value<std::string>(), folder);
        EXPECT_EQ(parsed["folder"]["work"]["path"].value<std::string>(),
                  paths.stubs.string() + "/work");
    }
}

TEST(EngineConfig, ParsedFileHoldsTheFiveFoldersWithTheirTypes) {
    EngineSession session;
    const auto& paths = session.paths();
    const std::string folder = "/lab/a \"b\" \\c/é";
    auto written = sync::write_sync_config(folder, false, "5s", "auto.conf", paths);
    ASSERT_TRUE(written) << written.error();
    const toml::table parsed = toml::parse_file(written->string());

    // The top level holds only the folder table, which holds exactly five subtables. The four stub
    // folders have just path and delete_after_upload, while raw also has confirmation_delay.
    ASSERT_EQ(parsed.size(), 1u);
    const toml::table& folders = *parsed["folder"].as_table();
    ASSERT_EQ(folders.size(), 5u);
    for (const char* name : {"auxiliary", "metadata", "processed", "work"}) {
        SCOPED_TRACE(name);
        const toml::table& entry = *folders[name].as_table();
        EXPECT_EQ(entry.size(), 2u);
        EXPECT_EQ(entry["path"].value<std::string>(), paths.stubs.string() + "/" + name);
        EXPECT_EQ(entry["delete_after_upload"].value<bool>(), false);
    }
    const toml::table& raw = *folders["raw"].as_table();
    EXPECT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw["path"].value<std::string>(), folder);
    EXPECT_EQ(raw["delete_after_upload"].value<bool>(), false);
    EXPECT_EQ(raw["confirmation_delay"].value<std::string>(), "5s");
}

TEST(EngineConfig, AbsentDelayLeavesTheKeyOut) {
    sync::SyncConfig config;
    // b is inserted first and has no delay. The expected text puts a first, leaves
    // confirmation_delay out of b, and has a blank line only between the tables.
    config.folder["b"] = {.path = "/b", .delete_after_upload = true, .confirmation_delay = {}};
    config.folder["a"] = {.path = "/a", .delete_after_upload = false, .confirmation_delay = "2s"};
    EXPECT_EQ(config.to_toml(),
              "[folder.a]\npath = \"/a\"\ndelete_after_upload = false\nconfirmation_delay = "
              "\"2s\"\n\n[folder.b]\npath = \"/b\"\ndelete_after_upload = true\n");
}

}  // namespace
}  // namespace korvane
