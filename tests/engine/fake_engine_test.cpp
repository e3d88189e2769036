// The stand-in engine itself refuses anything but the documented command line
// and configuration, so the controller's tests can trust what it accepts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/fake_engine.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::write_file;

// Builds a valid configuration for five folders under root, creating each directory, with a blank
// line between tables. Only raw deletes after upload, and raw_extra is appended to its table,
// which the cases use for a delay, a wrongly typed value or an unknown key.
std::string config_for(const fs::path& root, std::string_view raw_extra = "") {
    std::string text;
    for (const char* name : {"auxiliary", "metadata", "processed", "raw", "work"}) {
        fs::create_directories(root / name);
        if (!text.empty()) text += "\n";
        text +=
            std::string("[folder.") + name + "]\npath = \"" + (root / name).string() +
            "\"\ndelete_after_upload = " + (std::string_view(name) == "raw" ? "true" : "false") +
            "\n";
        if (std::string_view(name) == "raw") text += raw_extra;
    }
    return text;
}

// Runs korvane_sync from the test binaries' directory with args. Returns its exit status, or -1 if
// it has not exited within 20 seconds or ended by a signal.
int run_engine(std::vector<std::string> args) {
    args.insert(args.begin(), (testing::bin_dir() / "korvane_sync").string());
    testing::ReapedChild engine(args);
    if (!engine.wait_exit(std::chrono::seconds(20))) return -1;
    const int status = *engine.status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FakeEngine, RefusesAnythingButTheDocumentedCommandLineAndConfiguration) {
    testing::TempDir dir;
    FakeEngine fake;
    fake.set("EXIT_AFTER_MS", "0");  // an accepted start ends at once
    const fs::path conf = dir.path() / "engine.conf";
    const std::string good = config_for(dir.path(), "confirmation_delay = \"1s\"\n");

    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> args;
        int status;
    };
    // Command line faults (a different log level, an extra argument, a relative config path)
    // expect 64. Configuration faults (not TOML, a folder missing, a wrong type, an unknown key, a
    // raw folder that does not exist) expect 78.
    const std::vector<Case> cases = {
        {"accepted", good, {"--config", conf.string(), "--log-level", "info"}, 0},
        {"other log level", good, {"--config", conf.string(), "--log-level", "debug"}, 64},
        {"extra argument", good, {"--config", conf.string(), "--log-level", "info", "-v"}, 64},
        {"relative path", good, {"--config", "engine.conf", "--log-level", "info"}, 64},
        {"not TOML", "[folder.raw\n", {"--config", conf.string(), "--log-level", "info"}, 78},
        {"a folder missing",
         good.substr(0, good.find("[folder.work]")),
         {"--config", conf.string(), "--log-level", "info"},
         78},
        {"wrong type",
         config_for(dir.path(), "confirmation_delay = 1\n"),
         {"--config", conf.string(), "--log-level", "info"},
         78},
        {"unknown key",
         config_for(dir.path(), "speed = \"fast\"\n"),
         {"--config", conf.string(), "--log-level", "info"},
         78},
        {"raw folder missing",
         [&] {
             // Appends -gone to the raw path so it names a folder config_for never creates. The
             // first match is raw's own path, since the other folders' paths do not contain it.
             std::string text = good;
             const std::string raw = (dir.path() / "raw").string();
             return text.replace(text.find(raw), raw.size(), raw + "-gone");
         }(),
         {"--config", conf.string(), "--log-level", "info"},
         78},
    };
    int start = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run adds one start record, numbered from 1 in case order, so this counter names the
        // run just made.
        ++start;
        write_file(conf, c.config);
        EXPECT_EQ(run_engine(c.args), c.status);
        const auto record = fake.start(start);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->argv.size(), c.args.size() + 1);
        // A configuration is recorded only when --config named the absolute file, so the
        // relative-path case has none.
        EXPECT_EQ(record->config.has_value(), c.args[1] == conf.string());
        bool rejected = false;
        for (const auto& event : record->events)
            rejected |= event.starts_with("rejected ");
        // A refused start logs an event beginning with "rejected ", and an accepted one logs no
        // such event.
        EXPECT_EQ(rejected, c.status != 0);
    }
}

}  // namespace
}  // namespace korvane
