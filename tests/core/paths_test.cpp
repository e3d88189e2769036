/*
 * Checks paths::init and the calls around it, which lay out a per-run session tree under a base
 * directory and a per-run log directory under home.quarn()/logs. Init makes each directory mode
 * 0700, refuses a sessions directory with any group or other bit or a symlink in its place, and
 * stores its failure so later ensure_session_tree and ensure_log_dir calls repeat it. On the log
 * side it points current at the new directory, writes current-path.txt and prunes older log
 * directories. Trouble with the log directory or a missing home leaves start-up successful.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "credentials.h"
#include "paths.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TestHome;

// Sorted so comparisons do not depend on the order the directory is listed in.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// base is the app data directory, with sessions under it; logs sit under the home's .quarn folder,
// apart from the session tree.
class PathsTest : public ::testing::Test {
  protected:
    TestHome home;
    fs::path base() const { return home.app_data(); }
    fs::path sessions() const { return base() / "sessions"; }
    fs::path logs() const { return home.quarn() / "logs"; }
};

TEST_F(PathsTest, InitBuildsPrivateSessionTreeAndLogDirectory) {
    auto session = paths::init(base());
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->parent_path(), sessions());
    EXPECT_EQ(paths::session_dir(), *session);
    EXPECT_FALSE(paths::init_error());

    // The whole session tree and the log side must exist and be mode 0700.
    for (const fs::path& dir :
         {sessions(), *session, *session / "staging", *session / "config", *session / "stubs",
          *session / "stubs" / "metadata", *session / "stubs" / "processed",
          *session / "stubs" / "auxiliary", *session / "stubs" / "work", home.quarn(), logs(),
          logs() / session->filename()}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(testing::file_mode(dir), 0700u) << dir;
    }
    EXPECT_TRUE(fs::is_regular_file(*session / "heartbeat"));
    EXPECT_EQ(paths::staging_dir(), *session / "staging");
    EXPECT_EQ(paths::stub_base(), *session / "stubs");
    EXPECT_EQ(paths::log_dir(), logs() / session->filename());
    // Once the log directory exists, ensure_log_dir returns that same path.
    EXPECT_EQ(paths::ensure_log_dir(), logs() / session->filename());
}

TEST_F(PathsTest, SessionNameIsPidAndNanoseconds) {
    // The name is s-PID-nanoseconds since the epoch: 1,700,000,000 s plus 123 ns give
    // 1700000000000000123, and a time before the epoch gives 0 rather than a negative number.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                      std::chrono::nanoseconds(123);
    EXPECT_EQ(paths::session_name(4242, when), "s-4242-1700000000000000123");
    EXPECT_EQ(
        paths::session_name(7, std::chrono::system_clock::time_point(-std::chrono::seconds(5))),
        "s-7-0");

    auto session = paths::init(base());
    ASSERT_TRUE(session);
    const std::string name = session->filename();
    EXPECT_TRUE(std::regex_match(name, std::regex("s-[0-9]+-[0-9]+"))) << name;
    EXPECT_TRUE(name.starts_with("s-" + std::to_string(::getpid()) + "-")) << name;
}

struct ModeCase {
    unsigned mode;
    bool accepted;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
    *out << std::oct << c.mode;
}

class SessionsDirMode : public PathsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SessionsDirMode, OnlyOwnerOnlyModesAreAccepted) {
    const ModeCase c = GetParam();
    fs::create_directories(sessions());
    // chmod sets the mode exactly, whatever the umask was when the directory was made.
    ASSERT_EQ(::chmod(sessions().c_str(), c.mode), 0);

    auto session = paths::init(base());
    if (c.accepted) {
        EXPECT_TRUE(session) << session.error();
        return;
    }
    // A refused mode is returned and stored, leaves no session, and creates nothing inside
    // sessions.
    ASSERT_FALSE(session);
    char octal[8];
    // %o prints the mode without a leading zero, as the message does: 0750 gives "750".
    std::snprintf(octal, sizeof octal, "%o", c.mode);
    const std::string expected = sessions().string() + " is mode " + octal +
                                 ", which lets other local accounts write to it. Refusing to stage "
                                 "data there. Fix with: chmod 700 " +
                                 sessions().string();
    EXPECT_EQ(session.error(), expected);
    EXPECT_EQ(paths::init_error(), expected);
    EXPECT_FALSE(paths::session_dir());
    EXPECT_TRUE(dir_names(sessions()).empty());
}

// Every row with a group or other bit is refused, even read or search alone (0705, 0710, 0701),
// not only write bits.
INSTANTIATE_TEST_SUITE_P(Modes, SessionsDirMode,
                         ::testing::Values(ModeCase{0700, true}, ModeCase{0750, false},
                                           ModeCase{0705, false}, ModeCase{0755, false},
                                           ModeCase{0710, false}, ModeCase{0701, false}),
                         [](const auto& info) {
                             // Gives names such as "Mode750"; 16 bytes hold any of these.
                             char name[16];
                             std::snprintf(name, sizeof name, "Mode%o", info.param.mode);
                             return std::string(name);
                         });

TEST_F(PathsTest, SessionsSymlinkIsRefused) {
    fs::create_directories(base());
    const fs::path target = home.root() / "elsewhere";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0700);
    // The symlink points at a private directory, yet init refuses it and writes nothing into the
    // target.
    fs::create_directory_symlink(target, sessions());

    auto session = paths::init(base());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              sessions().string() +
                  " is not a directory. Refusing to use it: a symlink here would let another "
                  "account redirect staged data and have the startup sweep delete whatever it "
                  "points at.");
    EXPECT_TRUE(dir_names(target).empty());
}

TEST_F(PathsTest, BaseThatCannotBeCreatedFailsAndIsStored) {
    // A regular file where a parent directory must go makes creating the base fail.
    testing::write_file(home.root() / "blocker", "x");
    auto session = paths::init(home.root() / "blocker" / "base");
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error(), HasSubstr("Failed to create " +
                                           (home.root() / "blocker" / "base").string() + ": "));
    EXPECT_EQ(paths::init_error(), session.error());

    // Commands that need the session repeat the start-up failure.
    EXPECT_EQ(paths::ensure_session_tree().error(), session.error());
    EXPECT_EQ(paths::ensure_log_dir().error(), session.error());
}

TEST_F(PathsTest, SecondInitIsRefusedWithoutStoringTheError) {
    ASSERT_TRUE(paths::init(base()));
    auto again = paths::init(base());
    ASSERT_FALSE(again);
    // The second call fails without storing its text, so init_error stays empty after the first
    // call succeeded.
    EXPECT_EQ(again.error(), "session dir already initialised");
    EXPECT_FALSE(paths::init_error());
}

TEST_F(PathsTest, EnsureSessionTreeBeforeInitAndAfterRemoval) {
    // Before any init, both ensure calls fail with the same fixed text.
    EXPECT_EQ(paths::ensure_session_tree().error(), "No session directory was created.");
    EXPECT_EQ(paths::ensure_log_dir().error(), "No session directory was created.");

    auto session = paths::init(base());
    ASSERT_TRUE(session);
    fs::remove_all(*session / "staging");
    fs::remove_all(*session / "stubs" / "work");
    // Missing subdirectories are recreated, again with mode 0700.
    ASSERT_TRUE(paths::ensure_session_tree());
    EXPECT_EQ(testing::file_mode(*session / "staging"), 0700u);
    EXPECT_TRUE(fs::is_directory(*session / "stubs" / "work"));

    // Something other than a directory where a stub folder belongs.
    fs::remove_all(*session / "stubs" / "metadata");
    testing::write_file(*session / "stubs" / "metadata", "");
    EXPECT_EQ(paths::ensure_session_tree().error(),
              "Failed to create stub metadata: " + (*session / "stubs" / "metadata").string() +
                  " exists but is not a directory");

    fs::remove_all(*session);
    // Once the session root itself is gone it is not recreated, since a new one would not have the
    // checked permissions.
    EXPECT_EQ(paths::ensure_session_tree().error(),
              "The session directory " + session->string() +
                  " has been removed. Restart the app: recreating it here would not restore its "
                  "permissions.");
    EXPECT_FALSE(fs::exists(*session));
}

TEST_F(PathsTest, EnsurePrivateDirAcceptsDirectoriesAndRefusesEverythingElse) {
    const fs::path dir = home.root() / "made";
    // A new directory gets 0700; an existing one keeps its mode, a file or a symlink to a
    // directory is refused, and a missing parent is not created.
    ASSERT_TRUE(paths::ensure_private_dir(dir));
    EXPECT_EQ(testing::file_mode(dir), 0700u);

    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(paths::ensure_private_dir(dir));
    EXPECT_EQ(testing::file_mode(dir), 0755u) << "an existing directory keeps its mode";

    const fs::path file = home.root() / "file";
    testing::write_file(file, "");
    EXPECT_EQ(paths::ensure_private_dir(file).error(),
              file.string() + " exists but is not a directory");

    const fs::path link = home.root() / "link";
    fs::create_directory_symlink(dir, link);
    EXPECT_EQ(paths::ensure_private_dir(link).error(),
              link.string() + " exists but is not a directory");

    EXPECT_FALSE(paths::ensure_private_dir(home.root() / "missing" / "child"));
}

TEST_F(PathsTest, CurrentLinkIsReplacedAndPathFileWritten) {
    fs::create_directories(logs() / "s-1-1");
    // Leftovers of an earlier run: current links to an old directory and a stale current.new is
    // present; after init, current points at the new log directory, current.new is gone and
    // current-path.txt holds the path and a newline.
    fs::create_directory_symlink(logs() / "s-1-1", logs() / "current");
    testing::write_file(logs() / "current.new", "stale leftover");

    auto session = paths::init(base());
    ASSERT_TRUE(session);
    const fs::path log_dir = logs() / session->filename();
    EXPECT_TRUE(fs::is_symlink(logs() / "current"));
    EXPECT_EQ(fs::read_symlink(logs() / "current"), log_dir);
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / "current.new")));
    EXPECT_EQ(testing::read_file(logs() / "current-path.txt"), log_dir.string() + "\n");
}

TEST_F(PathsTest, RealCurrentDirectoryIsLeftAlone) {
    // A real directory named current is neither replaced nor emptied.
    fs::create_directories(logs() / "current");
    testing::write_file(logs() / "current" / "keep.txt", "mine");

    ASSERT_TRUE(paths::init(base()));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(logs() / "current")));
    EXPECT_EQ(testing::read_file(logs() / "current" / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / "current.new")));
}

TEST_F(PathsTest, PrunesToTheFiveNewestLogDirectories) {
    fs::create_directories(logs());
    const auto now = std::chrono::system_clock::now();
    // Modification times run from nine hours ago for old-1 to four hours ago for old-6.
    for (int i = 1; i <= 6; ++i) {
        const fs::path dir = logs() / ("old-" + std::to_string(i));
        fs::create_directories(dir / "nested");
        testing::write_file(dir / "uploader.log", "x");
        // old-1 is the oldest.
        testing::set_mtime(dir, now - std::chrono::hours(10 - i));
    }
    testing::write_file(logs() / "unrelated.txt", "kept");

    auto session = paths::init(base());
    ASSERT_TRUE(session);
    // old-1 and old-2 are removed with their nested contents, leaving old-3 to old-6 and the new
    // run's directory as the five newest; plain files and the current link stay.
    EXPECT_THAT(dir_names(logs()), ::testing::UnorderedElementsAre(
                                       "current", "current-path.txt", "old-3", "old-4", "old-5",
                                       "old-6", "unrelated.txt", session->filename().string()));
}

TEST_F(PathsTest, NothingIsPrunedThroughALogsSymlink) {
    const fs::path target = home.root() / "real-logs";
    for (int i = 0; i < 7; ++i)
        fs::create_directories(target / ("old-" + std::to_string(i)));
    fs::create_directories(home.quarn());
    // logs is a symlink to a directory holding seven old directories: init still succeeds, none
    // are pruned, and ensure_log_dir then fails.
    fs::create_directory_symlink(target, logs());

    auto session = paths::init(base());
    ASSERT_TRUE(session) << "a log directory failure does not fail start-up";
    EXPECT_EQ(dir_names(target).size(), 7u);
    EXPECT_FALSE(paths::ensure_log_dir());
}

// A nullopt field leaves that environment variable unset; an empty expected means no home is
// found.
struct HomeCase {
    std::string name;
    std::optional<std::string> home, profile, drive, path;
    std::optional<std::string> expected;  // without the trailing /.quarn
};

void PrintTo(const HomeCase& c, std::ostream* out) {
    *out << c.name;
}

class QuarnDir : public ::testing::TestWithParam<HomeCase> {};

TEST_P(QuarnDir, FollowsHomeThenProfileThenDriveAndPath) {
    const HomeCase& c = GetParam();
    testing::ScopedEnv home("HOME", c.home), profile("USERPROFILE", c.profile),
        drive("HOMEDRIVE", c.drive), path("HOMEPATH", c.path);
    auto dir = credentials::quarn_dir();
    if (!c.expected) {
        EXPECT_FALSE(dir);
    } else {
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, fs::path(*c.expected) / ".quarn");
    }
}

// An empty HOME or USERPROFILE counts as unset; HOMEDRIVE and HOMEPATH are joined as text and are
// used only together.
INSTANTIATE_TEST_SUITE_P(
    Sources, QuarnDir,
    ::testing::Values(
        HomeCase{"Home", "/h", "/p", "C:", "/x", "/h"},
        HomeCase{"EmptyHomeUsesProfile", "", "/p", std::nullopt, std::nullopt, "/p"},
        HomeCase{"DriveAndPathJoinedAsText", std::nullopt, "", "/d", "/users/me", "/d/users/me"},
        HomeCase{"DriveAlone", std::nullopt, std::nullopt, "/d", std::nullopt, std::nullopt},
        HomeCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// With no home the session tree is still built; only the log directory is missing and
// ensure_log_dir says why.
TEST(PathsNoHome, InitSucceedsWithoutLogDirectory) {
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt),
        drive("HOMEDRIVE", std::nullopt), path("HOMEPATH", std::nullopt);
    auto session = paths::init(dir.path() / "base");
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(fs::is_directory(*session / "staging"));
    EXPECT_FALSE(paths::log_dir());
    EXPECT_EQ(paths::ensure_log_dir().error(), "no home directory");
}

TEST_F(PathsTest, RemoveSessionDirDeletesTreeButKeepsLogs) {
    auto session = paths::init(base());
    ASSERT_TRUE(session);
    testing::write_file(*session / "staging" / "file.bin", "data");
    // The log directory named after the session outlives the session tree.
    EXPECT_TRUE(paths::remove_session_dir());
    EXPECT_FALSE(fs::exists(*session));
    EXPECT_TRUE(fs::is_directory(logs() / session->filename()));
}

TEST_F(PathsTest, RemoveSessionDirLeavesAReplacingSymlinkAlone) {
    auto session = paths::init(base());
    ASSERT_TRUE(session);
    const fs::path victim = home.root() / "victim";
    fs::create_directories(victim);
    testing::write_file(victim / "precious", "x");
    fs::remove_all(*session);
    // The session path is now a symlink: remove_session_dir reports success yet leaves the link
    // and the directory it points at untouched.
    fs::create_directory_symlink(victim, *session);

    EXPECT_TRUE(paths::remove_session_dir());
    EXPECT_TRUE(fs::is_symlink(*session));
    EXPECT_TRUE(fs::exists(victim / "precious"));
}

TEST_F(PathsTest, TouchHeartbeatRefreshesModificationTime) {
    // Before init there is no heartbeat file, and the call neither fails nor creates one.
    paths::touch_heartbeat();  // no session yet: nothing happens
    auto session = paths::init(base());
    ASSERT_TRUE(session);
    const fs::path beat = *session / "heartbeat";
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
    // Backdating by an hour makes the refresh visible; a bound of one minute allows for a slow
    // run.
    testing::set_mtime(beat, old);
    paths::touch_heartbeat();
    const auto written = fs::last_write_time(beat);
    // Compared on file_time_type's clock, the clock last_write_time returns.
    const auto age = fs::file_time_type::clock::now() - written;
    EXPECT_LT(age, std::chrono::minutes(1));
}

}  // namespace
}  // namespace korvane
