/*
 * Tests how the API key held in the shared AppState is loaded, set, cleared and reported.
 * load_once takes the KORVANE_API_KEY variable first, then the env file under the quarn directory,
 * then a legacy credentials file under app data, which it moves into the store. It records four
 * fields: key, persisted flag, warning and loaded flag. A failed store read leaves loaded false,
 * so the next status call loads again. set_api_key and clear_api_key end any need to load, and a
 * load already running must not overwrite them; startup_load repeats the load with configured
 * attempts and spacing until it is done, stopped or out of attempts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/settings.h"
#include "credentials.h"
#include "platform/platform.h"
#include "stores.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using commands::settings::ApiKeyStatus;
using credentials::StoreError;
using testing::read_file;
using testing::ScopedEnv;
using testing::TestHome;
using testing::write_file;

namespace settings = commands::settings;

// The store writes this header at the top of every env file it writes; stored contents are
// compared as kHeader plus the key lines.
const std::string kHeader(credentials::kHeader);
const std::string kEnvWarning(settings::kEnvWarning);
// Suffix of the store's reason when the env file's bytes are not valid UTF-8; it follows the file
// path, as in display(path + kUnreadableUtf8).
const std::string kUnreadableUtf8 = " is unreadable: stream did not contain valid UTF-8";

// The four key fields of the state.
struct KeyFields {
    std::optional<std::string> key;
    bool persisted = false;
    std::optional<std::string> warning;
    bool loaded = false;

    bool operator==(const KeyFields&) const = default;
};

std::ostream& operator<<(std::ostream& out, const KeyFields& f) {
    return out << "{key=" << f.key.value_or("(none)") << " persisted=" << f.persisted
               << " warning=" << f.warning.value_or("(none)") << " loaded=" << f.loaded << "}";
}

// Reads all four fields under one app.lock(), so the snapshot cannot mix values from before and
// after a concurrent set, clear or load.
KeyFields fields(const AppState& app) {
    auto guard = app.lock();
    return {guard->api_key, guard->api_key_persisted, guard->api_key_warning,
            guard->api_key_loaded};
}

// Writes the line without kHeader, like a hand-edited file; the load still accepts it.
void store_key(const TestHome& home, const std::string& key) {
    fs::create_directories(home.quarn());
    write_file(home.quarn() / "env", "KORVANE_API_KEY=" + key + "\n");
}

// Builds the warning text a store failure with this reason becomes, so expectations need not
// repeat the wrapper wording.
std::string display(const std::string& reason) {
    return StoreError{reason}.display();
}

// ---- The load's sources --------------------------------------------------------

struct LoadCase {
    std::string name;
    // Runs on the fresh TestHome before AppState exists, so the load sees exactly what it set up.
    std::function<void(const TestHome&)> arrange;
    // A function of the home, because several expected warnings contain paths under it.
    std::function<KeyFields(const TestHome&)> expected;
    std::function<void(const TestHome&)> check_after = [](const TestHome&) {};
};

// Prints only the name, so gtest does not try to print the std::function members.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadSources : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSources, WriteTheirOutcome) {
    TestHome home;
    const LoadCase& c = GetParam();
    c.arrange(home);
    AppState app;
    // The load reports success even when the store cannot be read; that outcome shows only in the
    // fields.
    ASSERT_TRUE(settings::load_once(app));
    EXPECT_EQ(fields(app), c.expected(home));
    c.check_after(home);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadSources,
    ::testing::Values(
        LoadCase{"EnvironmentWinsAndNoFileIsTouched",
                 [](const TestHome& h) {
                     ::setenv("KORVANE_API_KEY", "  env-key-1234 \t", 1);
                     // An unreadable env file and a legacy file sit next to the variable;
                     // check_after proves both stay byte-identical, so a usable variable stops the
                     // load before either is read.
                     fs::create_directories(h.quarn());
                     write_file(h.quarn() / "env", "\xFF not text");
                     fs::create_directories(h.app_data());
                     write_file(h.app_data() / "credentials", "legacy-key");
                 },
                 [](const TestHome&) {
                     // Surrounding spaces and the tab are trimmed; a key from the environment is
                     // not persisted and carries kEnvWarning.
                     return KeyFields{"env-key-1234", false, kEnvWarning, true};
                 },
                 [](const TestHome& h) {
                     EXPECT_EQ(read_file(h.quarn() / "env"), "\xFF not text");
                     EXPECT_EQ(read_file(h.app_data() / "credentials"), "legacy-key");
                 }},
        LoadCase{"BlankEnvironmentFallsBackToTheFile",
                 [](const TestHome& h) {
                     ::setenv("KORVANE_API_KEY", "  \t ", 1);
                     // A variable of only whitespace counts as absent, so the env file's key is
                     // used.
                     store_key(h, "stored-key");
                 },
                 [](const TestHome&) {
                     return KeyFields{"stored-key", true, std::nullopt, true};
                 }},
        LoadCase{"EnvironmentNotTextIsIgnored",
                 [](const TestHome& h) {
                     ::setenv("KORVANE_API_KEY", "\xFF\xFE", 1);
                     // Bytes that are not text in the variable are skipped without a warning.
                     store_key(h, "stored-key");
                 },
                 [](const TestHome&) {
                     return KeyFields{"stored-key", true, std::nullopt, true};
                 }},
        LoadCase{"NothingAnywhere", [](const TestHome&) {},
                 [](const TestHome&) {
                     // With no key anywhere the load still marks the state persisted and loaded,
                     // and creates no env file.
                     return KeyFields{std::nullopt, true, std::nullopt, true};
                 },
                 [](const TestHome& h) { EXPECT_FALSE(fs::exists(h.quarn() / "env")); }},
        LoadCase{"StoredKey", [](const TestHome& h) { store_key(h, "stored-key"); },
                 [](const TestHome&) {
                     return KeyFields{"stored-key", true, std::nullopt, true};
                 }},
        LoadCase{"OldFileMovedIntoTheStore",
                 [](const TestHome& h) {
                     fs::create_directories(h.app_data());
                     // " legacy-key \n" is trimmed to legacy-key, written into the store with the
                     // header, and the legacy file is deleted.
                     write_file(h.app_data() / "credentials", " legacy-key \n");
                 },
                 [](const TestHome&) {
                     return KeyFields{"legacy-key", true, std::nullopt, true};
                 },
                 [](const TestHome& h) {
                     EXPECT_FALSE(fs::exists(h.app_data() / "credentials"));
                     EXPECT_EQ(read_file(h.quarn() / "env"),
                               kHeader + "KORVANE_API_KEY=legacy-key\n");
                 }},
        LoadCase{"OldFileThatCannotBeDeleted",
                 [](const TestHome& h) {
                     store_key(h, "stored-key");
                     // A non-empty directory at the legacy path cannot be deleted; the env file's
                     // key still wins and the warning names the legacy path.
                     fs::create_directories(h.app_data() / "credentials" / "x");
                 },
                 [](const TestHome& h) {
                     return KeyFields{"stored-key", true,
                                      "Your API key is now in the system credential store, but "
                                      "the old plaintext file at " +
                                          (h.app_data() / "credentials").string() +
                                          " could not be deleted. It will be removed at the next "
                                          "launch.",
                                      true};
                 }},
        LoadCase{"OldKeyThatCannotBeStored",
                 [](const TestHome& h) {
                     fs::create_directories(h.app_data());
                     // A key with a line break cannot be stored, so it is kept in memory only,
                     // unpersisted, with the store's refusal as warning, and the legacy file
                     // stays.
                     write_file(h.app_data() / "credentials", "abc\ndef");
                 },
                 [](const TestHome&) {
                     return KeyFields{"abc\ndef", false,
                                      display("the key contains characters it cannot contain"),
                                      true};
                 },
                 [](const TestHome& h) {
                     EXPECT_TRUE(fs::exists(h.app_data() / "credentials"));
                     EXPECT_FALSE(fs::exists(h.quarn() / "env"));
                 }},
        LoadCase{"UnreadableStoreLeavesTheLoadUndone",
                 [](const TestHome& h) {
                     fs::create_directories(h.quarn());
                     // A lone 0xFF byte makes the env file unreadable: no key, and loaded stays
                     // false so a later call loads again.
                     write_file(h.quarn() / "env", "\xFF");
                 },
                 [](const TestHome& h) {
                     return KeyFields{std::nullopt, false,
                                      display((h.quarn() / "env").string() + kUnreadableUtf8),
                                      false};
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(LoadOnce, FailedSecondReadLeavesTheLoadUndone) {
    TestHome home;
    AppState app;
    testing::ScriptedStore store;
    // The load reads the store twice; here the first read finds nothing and the second fails,
    // which leaves the load undone with that failure as warning.
    store.gets = {std::optional<std::string>{},
                  std::unexpected(StoreError{"cannot locate a home directory"})};
    ASSERT_TRUE(settings::load_once(app, store));
    EXPECT_EQ(fields(app),
              (KeyFields{std::nullopt, false, display("cannot locate a home directory"), false}));
}

TEST(LoadOnce, UnresolvableDataDirectoryIsAnErrorAndChangesNothing) {
    TestHome home;
    // With neither HOME nor XDG_DATA_HOME set the data directory cannot be resolved, which is the
    // one case where load_once itself returns an error.
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    AppState app;
    auto result = settings::load_once(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(result.error().message.starts_with(
        "Could not resolve this machine's application data directory: "));
    EXPECT_EQ(result.error().hint, std::nullopt);
    EXPECT_EQ(result.error().http_status, std::nullopt);
    EXPECT_EQ(fields(app), KeyFields{});

    // Status runs the load again and surfaces the same error instead of a warning.
    auto status = settings::get_api_key_status(app);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, result.error().message);
    EXPECT_FALSE(settings::has_api_key(app));
}

TEST(LoadOnce, RunsOnceThenLeavesTheSourcesAlone) {
    TestHome home;
    store_key(home, "first-key");
    AppState app;
    // has_api_key performs the first load; the file and variable changed afterwards are never
    // read.
    ASSERT_EQ(settings::has_api_key(app), true);
    store_key(home, "changed-key");
    ScopedEnv env("KORVANE_API_KEY", "env-key");
    auto status = settings::get_api_key_status(app);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->hint, credentials::mask("first-key"));
}

TEST(LoadOnce, UndoneLoadIsTriedAgainByTheNextStatus) {
    TestHome home;
    fs::create_directories(home.quarn());
    write_file(home.quarn() / "env", "\xFF");
    AppState app;
    // An undone load is not an error for status: it answers with no key and the store's warning.
    auto first = settings::get_api_key_status(app);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_key);
    EXPECT_EQ(first->warning, display((home.quarn() / "env").string() + kUnreadableUtf8));

    store_key(home, "repaired-key");
    // Loaded was still false, so this status loads again and finds the repaired file.
    auto second = settings::get_api_key_status(app);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (ApiKeyStatus{true, credentials::mask("repaired-key"), true, std::nullopt}));
}

// A load that read the store before the user set or cleared the key must not
// write its stale outcome over the user's.
TEST(LoadOnce, KeySetWhileALoadRunsWins) {
    TestHome home;
    AppState app;
    // BlockingStore holds the loader inside its read until release, and wait_entered confirms the
    // read began, so set_api_key runs strictly between the load's read and its write.
    testing::BlockingStore stale("stale-key");
    Result<void> loaded;
    std::thread loader([&] { loaded = settings::load_once(app, stale); });
    ASSERT_TRUE(stale.wait_entered());

    auto typed = settings::set_api_key(app, "typed-key");
    ASSERT_TRUE(typed);
    stale.release();
    loader.join();

    ASSERT_TRUE(loaded);
    EXPECT_EQ(fields(app), (KeyFields{"typed-key", true, std::nullopt, true}));
}

TEST(LoadOnce, KeyClearedWhileALoadRunsStaysCleared) {
    TestHome home;
    AppState app;
    testing::BlockingStore stale("stale-key");
    // Same ordering as above, with clear_api_key between the stale read and the load's write.
    std::thread loader([&] { (void)settings::load_once(app, stale); });
    ASSERT_TRUE(stale.wait_entered());
    ASSERT_TRUE(settings::clear_api_key(app));
    stale.release();
    loader.join();
    // Cleared leaves no key, unpersisted, no warning, and loaded true.
    EXPECT_EQ(fields(app), (KeyFields{std::nullopt, false, std::nullopt, true}));
}

// ---- set_api_key and clear_api_key ---------------------------------------------

TEST(SetApiKey, TrimsStoresAndReports) {
    TestHome home;
    AppState app;
    // Spaces and line breaks around the key are trimmed before it is checked and stored.
    auto status = settings::set_api_key(app, " \n qk_live_123456789 \n ");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status,
              (ApiKeyStatus{true, credentials::mask("qk_live_123456789"), true, std::nullopt}));
    EXPECT_EQ(fields(app), (KeyFields{"qk_live_123456789", true, std::nullopt, true}));
    // The store writes the header followed by one KORVANE_API_KEY line.
    EXPECT_EQ(read_file(home.quarn() / "env"), kHeader + "KORVANE_API_KEY=qk_live_123456789\n");
}

struct RefusedKeyCase {
    std::string name;
    std::string key;
    ErrorKind kind;
    std::string message;
    std::string hint;
};

void PrintTo(const RefusedKeyCase& c, std::ostream* out) {
    *out << c.name;
}

class SetApiKeyRefuses : public ::testing::TestWithParam<RefusedKeyCase> {};

TEST_P(SetApiKeyRefuses, AndChangesNothing) {
    const RefusedKeyCase& c = GetParam();
    TestHome home;
    AppState app;
    // A stored earlier key gives a baseline; each refusal must leave both the fields and the
    // file's bytes exactly as they were.
    ASSERT_TRUE(settings::set_api_key(app, "earlier-key"));
    const std::string file_before = read_file(home.quarn() / "env");

    auto result = settings::set_api_key(app, c.key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    // No refusal is retryable: the same input would fail again.
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().hint, c.hint);
    EXPECT_EQ(fields(app), (KeyFields{"earlier-key", true, std::nullopt, true}));
    EXPECT_EQ(read_file(home.quarn() / "env"), file_before);
}

const std::string kEmpty = "API key is empty.";
const std::string kEmptyHint = "Paste the key from the Korvane cockpit.";
const std::string kBadChars = "That API key contains characters it cannot contain.";
const std::string kBadCharsHint = "Re-copy the key from the Korvane cockpit.";

INSTANTIATE_TEST_SUITE_P(
    Keys, SetApiKeyRefuses,
    ::testing::Values(RefusedKeyCase{"Empty", "", ErrorKind::NoApiKey, kEmpty, kEmptyHint},
                      RefusedKeyCase{"Blank", " \t\n\r\n ", ErrorKind::NoApiKey, kEmpty,
                                     kEmptyHint},
                      RefusedKeyCase{"LineBreakInside", "abc\nKORVANE_OTHER=1",
                                     ErrorKind::KeyRejected, kBadChars, kBadCharsHint},
                      RefusedKeyCase{"CarriageReturnInside", "abc\rdef", ErrorKind::KeyRejected,
                                     kBadChars, kBadCharsHint},
                      RefusedKeyCase{"EscapeInside", "abc\x1B[0mdef", ErrorKind::KeyRejected,
                                     kBadChars, kBadCharsHint},
                      RefusedKeyCase{"DeleteInside",
                                     "abc\x7F"
                                     "def",
                                     ErrorKind::KeyRejected, kBadChars, kBadCharsHint}),
    [](const auto& info) { return info.param.name; });

TEST(SetApiKey, TabInsideIsKept) {
    TestHome home;
    AppState app;
    ASSERT_TRUE(settings::set_api_key(app, "abc\tdef-123"));
    EXPECT_EQ(fields(app).key, "abc\tdef-123");
}

TEST(SetApiKey, StoreFailureIsAWarningNotAnError) {
    TestHome home;
    // A regular file where the quarn directory belongs makes reading the env path fail with Not a
    // directory.
    write_file(home.quarn(), "a file where the directory belongs");
    AppState app;
    // The key is still accepted in memory; the store failure becomes the warning, with persisted
    // false.
    auto status = settings::set_api_key(app, "qk_live_123456789");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->has_key);
    EXPECT_FALSE(status->persisted);
    EXPECT_EQ(status->warning,
              display((home.quarn() / "env").string() + " is unreadable: Not a directory"));
    // A later success clears the warning.
    fs::remove(home.quarn());
    auto again = settings::set_api_key(app, "qk_live_123456789");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->persisted);
    EXPECT_EQ(again->warning, std::nullopt);
}

TEST(SetApiKey, LaterStatusNoLongerReadsTheSources) {
    TestHome home;
    AppState app;
    // Setting the key marks the state loaded, so the variable and file written afterwards change
    // neither the hint nor the warning.
    ASSERT_TRUE(settings::set_api_key(app, "typed-key"));
    ScopedEnv env("KORVANE_API_KEY", "env-key");
    store_key(home, "edited-key");
    auto status = settings::get_api_key_status(app);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->hint, credentials::mask("typed-key"));
    EXPECT_EQ(status->warning, std::nullopt);
}

TEST(ClearApiKey, RemovesTheKeyEverywhere) {
    TestHome home;
    AppState app;
    fs::create_directories(home.quarn());
    // The file also holds an unrelated variable; has_api_key loads old from it.
    write_file(home.quarn() / "env", "OTHER=1\nKORVANE_API_KEY=old\n");
    ASSERT_EQ(settings::has_api_key(app), true);

    auto status = settings::clear_api_key(app);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ApiKeyStatus{false, std::nullopt, false, std::nullopt}));
    // Only the KORVANE_API_KEY line is removed; OTHER=1 is kept and the file is rewritten with the
    // header.
    EXPECT_EQ(read_file(home.quarn() / "env"), kHeader + "OTHER=1\n");
    EXPECT_EQ(settings::has_api_key(app), false);
}

TEST(ClearApiKey, StoreFailureBecomesTheWarning) {
    TestHome home;
    // The blocking file again; clearing still drops the key in memory and reports the store
    // failure as warning.
    write_file(home.quarn(), "x");
    AppState app;
    auto status = settings::clear_api_key(app);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_key);
    EXPECT_FALSE(status->persisted);
    EXPECT_EQ(status->warning,
              display((home.quarn() / "env").string() + " is unreadable: Not a directory"));
}

TEST(ApiKeyStatusJson, KeepsItsKeyOrderAndNulls) {
    // Keys come out in a fixed order; the hint keeps the last four characters, fghi, after its
    // mask prefix.
    EXPECT_EQ(
        (ApiKeyStatus{true, credentials::mask("abcdefghi"), false, "careful"}).to_json().dump(),
        "{\"has_key\":true,\"hint\":\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80"
        "\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
        "fghi\",\"persisted\":false,\"warning\":\"careful\"}");
    // A default status serializes its empty hint and warning as null, not as missing keys.
    EXPECT_EQ(ApiKeyStatus{}.to_json().dump(),
              R"({"has_key":false,"hint":null,"persisted":false,"warning":null})");
}

// ---- The start-up load ---------------------------------------------------------

AppConfig quick_startup(int attempts, std::chrono::milliseconds spacing) {
    // Many attempts with short spacing keep startup tests quick.
    AppConfig config;
    config.key_load_attempts = attempts;
    config.key_load_spacing = spacing;
    return config;
}

TEST(StartupLoad, EndsAsSoonAsTheLoadIsDone) {
    TestHome home;
    AppState app(quick_startup(5, std::chrono::milliseconds(20)));
    testing::ScriptedStore store;
    const StoreError failure{"cannot locate a home directory"};
    // Two failing loads of one read each, then the third load reads twice and finds the value: 1 +
    // 1 + 2 = 4 reads.
    store.gets = {std::unexpected(failure), std::unexpected(failure)};
    store.value = "third-time-lucky";
    testing::StderrCapture err;
    settings::startup_load(app, store);
    // Two failed attempts (one read each), then one that reads twice.
    EXPECT_EQ(store.get_calls, 4);
    EXPECT_EQ(fields(app).key, "third-time-lucky");
    // Store failures are retried silently.
    EXPECT_EQ(err.text(), "");
}

TEST(StartupLoad, DoesNotWaitAfterASuccessfulFirstAttempt) {
    TestHome home;
    store_key(home, "stored-key");
    // 60 s spacing with a finish under 30 s shows that a successful first attempt ends without
    // waiting.
    AppState app(quick_startup(5, std::chrono::seconds(60)));
    const auto start = std::chrono::steady_clock::now();
    settings::startup_load(app);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(fields(app).key, "stored-key");
}

TEST(StartupLoad, GivesUpAfterTheLastAttemptWithOneLinePerFailure) {
    TestHome home;
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    const auto spacing = std::chrono::milliseconds(25);
    AppState app(quick_startup(5, spacing));
    testing::StderrCapture err;
    const auto start = std::chrono::steady_clock::now();
    settings::startup_load(app);
    // Five attempts wait only between each other, so at least 4 × 25 ms = 100 ms pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * spacing);

    // Fetches the same reason text the load puts after its message, so the expected lines match
    // exactly.
    auto reason = platform::app_data_dir();
    ASSERT_FALSE(reason);
    std::string expected;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expected +=
            "startup credential read failed on attempt " + std::to_string(attempt) +
            ": Could not resolve this machine's application data directory: " + reason.error() +
            "\n";
    }
    expected +=
        "startup credential read gave up after 5 attempts; the app still works, and the next "
        "Validate will retry\n";
    EXPECT_EQ(err.text(), expected);
    // An unresolvable data directory changes no field, even after giving up.
    EXPECT_EQ(fields(app), KeyFields{});
}

TEST(StartupLoad, StoreFailuresGiveOnlyTheGiveUpLine) {
    TestHome home;
    AppState app(quick_startup(5, std::chrono::milliseconds(5)));
    testing::ScriptedStore store;
    // Ten failures are queued but only five are consumed: each failing load stops after its first
    // read.
    for (int i = 0; i < 10; ++i)
        store.gets.push_back(std::unexpected(StoreError{"broken"}));
    testing::StderrCapture err;
    settings::startup_load(app, store);
    EXPECT_EQ(store.get_calls, 5);
    EXPECT_EQ(err.text(),
              "startup credential read gave up after 5 attempts; the app still works, and the "
              "next Validate will retry\n");
    // The last failure stays as the warning for the status to show.
    EXPECT_EQ(fields(app).warning, display("broken"));
}

TEST(StartupLoad, SpawnedThreadLoadsTheKey) {
    TestHome home;
    store_key(home, "stored-key");
    AppState app;
    ThreadGroup owner;
    // Runs the load on a thread owned by the ThreadGroup; join waits for it to finish.
    ASSERT_TRUE(settings::spawn_startup_load(owner, app));
    owner.join();
    EXPECT_TRUE(fields(app).loaded);
    EXPECT_EQ(fields(app).key, "stored-key");
}

TEST(StartupLoad, AStopEndsTheWaitBetweenAttempts) {
    TestHome home;
    // Ten-minute spacing, so only the stop can end the wait after the first failure within the
    // test.
    AppState app(quick_startup(5, std::chrono::minutes(10)));
    testing::ScriptedStore store;
    for (int i = 0; i < 10; ++i)
        store.gets.push_back(std::unexpected(StoreError{"broken"}));
    ThreadGroup owner;
    ASSERT_TRUE(owner.spawn("load", [&](std::stop_token stop) {
        settings::startup_load(app, store, std::move(stop));
    }));
    // Waits until the first attempt has read once, so the stop lands in the wait between attempts.
    ASSERT_TRUE(testing::wait_until([&] { return store.get_calls == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    owner.request_stop();
    owner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    // Stopped during the wait, no second attempt reads the store.
    EXPECT_EQ(store.get_calls, 1);
}

}  // namespace
}  // namespace korvane
