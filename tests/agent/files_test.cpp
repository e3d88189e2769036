/*
 * Tests the agent's two files under data/mcp, settings.json and endpoint.json: their exact
 * pretty-printed layout, the modes given to the folder and the files, the strict readers
 * Endpoint::from_text and Settings::from_text, mark_disabled and remove, errors reported step by
 * step, and the rule that picks the data directory from XDG_DATA_HOME and HOME. sample_endpoint
 * and kSampleText are the same record as a value and as the exact text endpoint::write produces.
 * nested builds deep arrays for the nesting limit, and default_dir_mode gives the mode a folder
 * gets when nothing narrows it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp/endpoint.h"
#include "mcp/settings.h"
#include "platform/data_dir_rule.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;
using endpoint::Endpoint;
using settings::Settings;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A 64-character token, the same in the value and in the sample text.
const std::string kToken(64, 'a');

Endpoint sample_endpoint() {
    // Fields in order: schema, enabled, url, token, pid, app_version, matching the key order of
    // kSampleText.
    return Endpoint{1, true, "http://127.0.0.1:4100/mcp", kToken, 4242, "0.4.0"};
}

// Two-space indentation, one key per line, and no newline after the closing brace.
const std::string kSampleText =
    "{\n"
    "  \"schema\": 1,\n"
    "  \"enabled\": true,\n"
    "  \"url\": \"http://127.0.0.1:4100/mcp\",\n"
    "  \"token\": \"" +
    kToken +
    "\",\n"
    "  \"pid\": 4242,\n"
    "  \"app_version\": \"0.4.0\"\n"
    "}";

// The UTF-8 byte order mark; both readers reject any text that starts with it.
const std::string kByteOrderMark = "\xEF\xBB\xBF";

// `levels` arrays inside one another.
std::string nested(std::size_t levels) {
    // For example, nested(2) is "[[]]", two levels deep.
    return std::string(levels, '[') + std::string(levels, ']');
}

// The default mode of a new directory under this process's umask.
unsigned default_dir_mode() {
    // umask can only be read by setting it, so it is set to 0 and restored straight away; a mask
    // of 022 gives 0777 & ~022 = 0755.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0777 & ~mask;
}

class AgentFilesTest : public ::testing::Test {
  protected:
    testing::TempDir dir_;
    fs::path data_ = dir_.path() / "data";
    fs::path mcp_ = data_ / "mcp";
};

TEST_F(AgentFilesTest, FilesAreWrittenInTheirExactLayout) {
    // Settings are written with sorted keys, two-space indentation and no final newline.
    settings::save(data_, Settings{});
    EXPECT_EQ(testing::read_file(settings::settings_path(data_)),
              "{\n  \"enabled\": false,\n  \"ever_enabled\": false,\n  \"mode\": \"read_only\"\n}");
    settings::save(data_, Settings{true, true, AccessMode::ReadWrite});
    EXPECT_EQ(testing::read_file(mcp_ / "settings.json"),
              "{\n  \"enabled\": true,\n  \"ever_enabled\": true,\n  \"mode\": \"read_write\"\n}");

    // write returns the path it wrote.
    const auto written = endpoint::write(data_, sample_endpoint());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, mcp_ / "endpoint.json");
    EXPECT_EQ(testing::read_file(*written), kSampleText);

    // A shorter record over a longer one leaves nothing of the old text.
    Endpoint shorter = sample_endpoint();
    shorter.url = "http://127.0.0.1:1/mcp";
    ASSERT_TRUE(endpoint::write(data_, shorter));
    // Reading the file back gives exactly the shorter record.
    EXPECT_EQ(Endpoint::from_text(testing::read_file(*written)), shorter);
    // Writing the endpoint file leaves the settings file as it was.
    EXPECT_EQ(settings::load(data_), (Settings{true, true, AccessMode::ReadWrite}));
}

// write narrows an existing 0755 folder to 0700 and an existing 0644 file to 0600.
TEST_F(AgentFilesTest, WriteNarrowsTheDirectoryAndTheFile) {
    fs::create_directories(mcp_);
    fs::permissions(mcp_, static_cast<fs::perms>(0755));
    testing::write_file(mcp_ / "endpoint.json", "old");
    fs::permissions(mcp_ / "endpoint.json", static_cast<fs::perms>(0644));

    ASSERT_TRUE(endpoint::write(data_, sample_endpoint()));
    EXPECT_EQ(testing::file_mode(mcp_), 0700u);
    EXPECT_EQ(testing::file_mode(mcp_ / "endpoint.json"), 0600u);
}

// save creates the folder with the umask's default and never changes a folder's mode, but always
// leaves the file at 0600; only endpoint::write narrows the folder.
TEST_F(AgentFilesTest, SaveCreatesTheDirectoryWithDefaultModeAndNarrowsOnlyTheFile) {
    settings::save(data_, Settings{});
    EXPECT_EQ(testing::file_mode(mcp_), default_dir_mode());
    EXPECT_EQ(testing::file_mode(settings::settings_path(data_)), 0600u);

    fs::permissions(mcp_, static_cast<fs::perms>(0755));
    fs::permissions(settings::settings_path(data_), static_cast<fs::perms>(0644));
    settings::save(data_, Settings{true, true, AccessMode::ReadOnly});
    EXPECT_EQ(testing::file_mode(mcp_), 0755u) << "saving never changes the directory";
    EXPECT_EQ(testing::file_mode(settings::settings_path(data_)), 0600u);

    ASSERT_TRUE(endpoint::write(data_, sample_endpoint()));
    EXPECT_EQ(testing::file_mode(mcp_), 0700u);
}

// All six keys must be present with exact types, in any order. Unknown keys pass even when
// repeated, but a known key twice fails. Only whitespace may follow the object. pid must be a
// whole number from 0 to 4294967295, so 7.0, -1 and 4294967296 fail. A schema of 9 is accepted:
// only its type is checked. Nesting may reach 128 levels counting the record's object, so 127
// arrays pass and 128 fail.
TEST(AgentEndpointReaderTest, OnlyACompleteWellTypedObjectIsRead) {
    const std::string head = R"({"schema":1,"enabled":true,"url":"u","token":"t",)";
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {head + R"("pid":7,"app_version":"v"})", true},
        {kSampleText, true},
        {head + R"("pid":7,"app_version":"v","extra":{"a":[1]},"extra":2})", true},
        {head + R"("pid":7,"app_version":"v"} )" + "\n\t\r ", true},
        {head + R"("pid":4294967295,"app_version":"v"})", true},
        {R"({"app_version":"v","pid":7,"token":"t","url":"u","enabled":false,"schema":9})", true},
        {head + R"("app_version":"v"})", false},  // no pid
        {R"({"schema":"1","enabled":true,"url":"u","token":"t","pid":7,"app_version":"v"})",
         false},                                                                  // schema a string
        {head + R"("pid":7,"app_version":"v","enabled":false})", false},          // a key twice
        {head + R"("pid":7,"app_version":"v"}x)", false},                         // trailing text
        {head + R"("pid":7,"app_version":"v"}{})", false},                        // a second value
        {head + R"("pid":7,"app_version":"v"})" + std::string("\0x", 2), false},  // after a NUL
        {head + R"("pid":4294967296,"app_version":"v"})", false},                 // beyond 32 bits
        {head + R"("pid":-1,"app_version":"v"})", false},
        {head + R"("pid":7.0,"app_version":"v"})", false},
        {head + R"("pid":7,"app_version":null})", false},
        {R"({"schema":1,"enabled":"true","url":"u","token":"t","pid":7,"app_version":"v"})", false},
        {R"([1,true,"u","t",7,"v"])", false},
        {kByteOrderMark + kSampleText, false},
        // The record's object and an extra key's arrays: 128 levels, then 129.
        {head + R"("pid":7,"app_version":"v","x":)" + nested(127) + "}", true},
        {head + R"("pid":7,"app_version":"v","x":)" + nested(128) + "}", false},
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        const auto read = Endpoint::from_text(c.text);
        EXPECT_EQ(read.has_value(), c.valid) << c.text;
    }
    // The sample text reads back to exactly the sample value.
    EXPECT_EQ(Endpoint::from_text(kSampleText), sample_endpoint());
}

// Missing keys take their defaults one by one, but any fault (a wrong type, a mode in the wrong
// case, a known key repeated, trailing text, a NUL, a byte order mark, nesting past 128 levels or
// empty text) rejects the whole text, and load then returns all three defaults.
TEST(AgentSettingsReaderTest, AnyFaultFallsBackToAllThreeDefaults) {
    const Settings defaults;
    const struct {
        std::string text;
        std::optional<Settings> read;  // none: invalid
    } cases[] = {
        {R"({"mode":"read_write"})", Settings{false, false, AccessMode::ReadWrite}},
        {R"({"enabled":true,"ever_enabled":true,"mode":"read_only"})",
         Settings{true, true, AccessMode::ReadOnly}},
        {R"({"enabled":true,"colour":"blue","colour":1,"ever_enabled":true})",
         Settings{true, true, AccessMode::ReadOnly}},
        {"{}", defaults},
        {" {\"ever_enabled\":true}\n", Settings{false, true, AccessMode::ReadOnly}},
        {R"({"enabled":true,"mode":"READ_WRITE"})", std::nullopt},
        {R"({"enabled":true,"mode":"Read_Only"})", std::nullopt},
        {R"({"enabled":null,"mode":"read_write"})", std::nullopt},
        {R"({"enabled":true,"mode":"read_write","enabled":true})", std::nullopt},
        {R"({"enabled":"true","mode":"read_write"})", std::nullopt},
        {R"({"enabled":1,"mode":"read_write"})", std::nullopt},
        {R"({"enabled":true,"mode":1})", std::nullopt},
        {R"({"enabled":true,"mode":"read_write"} trailing)", std::nullopt},
        {std::string("{\"enabled\":true}\0junk", 21), std::nullopt},
        {R"([true,true,"read_write"])", std::nullopt},
        {kByteOrderMark + R"({"mode":"read_write"})", std::nullopt},
        {R"({"mode":"read_write","x":)" + nested(127) + "}",
         Settings{false, false, AccessMode::ReadWrite}},
        {R"({"mode":"read_write","x":)" + nested(128) + "}", std::nullopt},
        {"", std::nullopt},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        const auto read = Settings::from_text(c.text);
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(*read, *c.read) << c.text;
        }

        fs::create_directories(dir.path() / "mcp");
        // Each case is also written to disk, so load must agree with from_text: the parsed value,
        // or the defaults when the text is rejected.
        testing::write_file(settings::settings_path(dir.path()), c.text);
        EXPECT_EQ(settings::load(dir.path()), c.read.value_or(defaults)) << c.text;
    }

    // Unreadable: no file, a directory in its place, text that is not UTF-8.
    EXPECT_EQ(settings::load(dir.path() / "nowhere"), defaults);
    // A lone 0xFF byte inside a string is not UTF-8.
    testing::write_file(settings::settings_path(dir.path()), "{\"mode\":\"read_write\xff\"}");
    EXPECT_EQ(settings::load(dir.path()), defaults);
    // Nor is one larger than any settings file, however it begins.
    testing::write_file(settings::settings_path(dir.path()),
                        R"({"mode":"read_write"})" + std::string(65'536, ' '));
    EXPECT_EQ(settings::load(dir.path()), defaults);
    fs::remove(settings::settings_path(dir.path()));
    // A folder where the settings file belongs also gives the defaults.
    fs::create_directory(settings::settings_path(dir.path()));
    EXPECT_EQ(settings::load(dir.path()), defaults);
}

TEST_F(AgentFilesTest, MarkDisabledRewritesOnlyAValidRecord) {
    // No file: success, and nothing is created.
    EXPECT_TRUE(endpoint::mark_disabled(data_));
    EXPECT_FALSE(fs::exists(data_));

    // An invalid file stays byte for byte.
    fs::create_directories(mcp_);
    // A missing pid, a string schema, text that is not JSON, and a byte order mark: each fails the
    // reader, so mark_disabled leaves it unchanged.
    const std::string invalid[] = {
        R"({"schema":1,"enabled":true,"url":"u","token":"t","app_version":"v"})",
        R"({"schema":"1","enabled":true,"url":"u","token":"t","pid":7,"app_version":"v"})",
        "not json at all", kByteOrderMark + kSampleText};
    for (const auto& text : invalid) {
        testing::write_file(mcp_ / "endpoint.json", text);
        EXPECT_TRUE(endpoint::mark_disabled(data_));
        EXPECT_EQ(testing::read_file(mcp_ / "endpoint.json"), text);
    }

    // A valid one loses its extra keys and only `enabled` changes.
    testing::write_file(
        mcp_ / "endpoint.json",
        R"({"extra":true,"schema":1,"enabled":true,"url":"http://127.0.0.1:4100/mcp",)"
        R"("token":")" +
            kToken + R"(","pid":4242,"app_version":"0.4.0"})");
    fs::permissions(mcp_ / "endpoint.json", static_cast<fs::perms>(0644));
    EXPECT_TRUE(endpoint::mark_disabled(data_));
    std::string expected = kSampleText;
    // 15 is the length of "\"enabled\": true", the text replaced here.
    expected.replace(expected.find("\"enabled\": true"), 15, "\"enabled\": false");
    EXPECT_EQ(testing::read_file(mcp_ / "endpoint.json"), expected);
    EXPECT_EQ(testing::file_mode(mcp_ / "endpoint.json"), 0600u);
}

// remove deletes only the file and keeps the folder; removing again, or under a data directory
// that does not exist, is not an error and creates nothing.
TEST_F(AgentFilesTest, RemoveDeletesTheDiscoveryFileAndIgnoresItsAbsence) {
    ASSERT_TRUE(endpoint::write(data_, sample_endpoint()));
    endpoint::remove(data_);
    EXPECT_FALSE(fs::exists(mcp_ / "endpoint.json"));
    EXPECT_TRUE(fs::exists(mcp_));
    endpoint::remove(data_);
    endpoint::remove(dir_.path() / "nowhere");
    EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

// write returns its error, while save has no return value and reports on standard error, naming
// the step that failed.
TEST_F(AgentFilesTest, FailuresAreReportedStepByStep) {
    // The data directory is a file: nothing can be created below it.
    testing::write_file(data_, "");
    const auto written = endpoint::write(data_, sample_endpoint());
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr("Not a directory"));
    {
        testing::StderrCapture err;
        settings::save(data_, Settings{});
        EXPECT_THAT(err.text(), StartsWith("could not create " + mcp_.string() + ": "));
    }
    fs::remove(data_);

    // A directory where a file belongs.
    fs::create_directories(mcp_ / "endpoint.json");
    fs::create_directories(mcp_ / "settings.json");
    EXPECT_THAT(endpoint::write(data_, sample_endpoint()).error(), HasSubstr("Is a directory"));
    {
        testing::StderrCapture err;
        settings::save(data_, Settings{});
        EXPECT_EQ(err.text(), "could not open agent access settings: Is a directory\n");
    }
}

// An absolute XDG_DATA_HOME gets the application folder added; a relative or empty one falls back
// to HOME/.local/share; a trailing slash is not doubled; with neither usable the result is empty.
// nullptr stands for a variable that is not set.
TEST(DataDirRuleTest, XdgWhenAbsoluteElseHome) {
    const struct {
        const char* xdg;
        const char* home;
        std::optional<fs::path> dir;
    } cases[] = {
        {"/x/data", "/home/ada", "/x/data/cloud.korvane.uploader"},
        {"/x/data/", "/home/ada", "/x/data/cloud.korvane.uploader"},
        {"relative/data", "/home/ada", "/home/ada/.local/share/cloud.korvane.uploader"},
        {"", "/home/ada", "/home/ada/.local/share/cloud.korvane.uploader"},
        {nullptr, "/home/ada/", "/home/ada/.local/share/cloud.korvane.uploader"},
        {"/x/data", nullptr, "/x/data/cloud.korvane.uploader"},
        {nullptr, "", std::nullopt},
        {"relative", nullptr, std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::data_dir_for(c.xdg, c.home), c.dir)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }

    // The application resolves its data directory by the same rule.
    testing::TestHome home;
    // app_data_dir must match the environment rule and the folder TestHome expects.
    EXPECT_EQ(platform::app_data_dir().value(), platform::data_dir_from_environment());
    EXPECT_EQ(platform::app_data_dir().value(), home.app_data());
}

}  // namespace
}  // namespace korvane::mcp
