/*
 * Tests the credential store that keeps key=value pairs in the file env under the home's quarn
 * directory. They cover parsing, how get, set and remove treat the KORVANE_API_KEY line, file and
 * directory modes, and swapping a finished env.tmp in for env. They also cover the failure
 * reasons, refused keys, masked hints and moving a key out of an older credentials file. Each
 * parameterized suite takes a case struct whose name is both printed by PrintTo and used as the
 * test-name suffix. Most write tests reuse the CredentialFile fixture, which starts with an empty
 * quarn directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "credentials.h"
#include "stores.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using credentials::DotQuarnStore;
using credentials::LegacyMigration;
using credentials::Pair;
using credentials::StoreError;
using testing::read_file;
using testing::TestHome;
using testing::write_file;

// Held as std::string so expectations can join it with +; every file the store writes begins with
// this header, and the read cases show it parses to no pairs.
const std::string kHeader(credentials::kHeader);

// Each test gets its own TestHome and a store that works on that home, so tests can plant env or
// env.tmp before calling the store.
class CredentialFile : public ::testing::Test {
  protected:
    // Creating the directory up front keeps these tests off the directory-creation path, which the
    // CredentialDirectory tests check on their own.
    void SetUp() override { fs::create_directory(home.quarn()); }
    fs::path env() const { return home.quarn() / "env"; }
    // The store writes here before env is replaced, so tests either plant something at this name
    // or check that nothing is left behind.
    fs::path tmp() const { return home.quarn() / "env.tmp"; }

    TestHome home;
    DotQuarnStore store;
};

// ---- Reading -----------------------------------------------------------------

struct ReadCase {
    // Doubles as the generated test-name suffix, so it must keep to letters, digits and
    // underscores as gtest requires.
    std::string name;
    std::string content;
    std::vector<Pair> pairs;
};

// Prints only the case name, so a failure message does not dump the whole struct with its file
// content.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadPairs : public CredentialFile, public ::testing::WithParamInterface<ReadCase> {};

// The raw content is written as is, so each case controls every byte that read_pairs sees, line
// ends included.
TEST_P(ReadPairs, ParsesTheFile) {
    write_file(env(), GetParam().content);
    auto pairs = credentials::read_pairs();
    ASSERT_TRUE(pairs) << pairs.error().reason;
    EXPECT_EQ(*pairs, GetParam().pairs);
}

// Trace of the second case: blanks around the key and around the value are trimmed and the split
// is at the first '=', so "  KORVANE_API_KEY \t=  a=b=c  " gives the key KORVANE_API_KEY and the
// value "a=b=c".
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadPairs,
    ::testing::Values(
        ReadCase{"HeaderAndKey", kHeader + "KORVANE_API_KEY=abc\n", {{"KORVANE_API_KEY", "abc"}}},
        ReadCase{"BlanksAroundKeyEqualsAndEnd",
                 "  KORVANE_API_KEY \t=  a=b=c  \n",
                 {{"KORVANE_API_KEY", "a=b=c"}}},
        ReadCase{"CommentsBlankAndMalformedSkipped",
                 "# top\n   # indented comment=1\n\nno equals here\nA=1\n",
                 {{"A", "1"}}},
        ReadCase{"EmptyKeyAndEmptyValueKept", "=v\nk=\n", {{"", "v"}, {"k", ""}}},
        ReadCase{"CrlfLineEnds", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        ReadCase{"LastLineWithoutLineFeed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        ReadCase{"KeysKeepTheirCase", "korvane_api_key=x\n", {{"korvane_api_key", "x"}}}),
    [](const auto& info) { return info.param.name; });

// An absent file is a success and not an error: read_pairs gives an empty list and get gives
// success holding nullopt.
TEST_F(CredentialFile, MissingFileReadsAsNoPairsAndNoKey) {
    auto pairs = credentials::read_pairs();
    ASSERT_TRUE(pairs);
    EXPECT_TRUE(pairs->empty());
    auto key = store.get();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, std::nullopt);
}

struct GetCase {
    std::string name;
    std::string content;
    std::optional<std::string> key;
};

void PrintTo(const GetCase& c, std::ostream* out) {
    *out << c.name;
}

class GetKey : public CredentialFile, public ::testing::WithParamInterface<GetCase> {};

// Only the first line whose key is exactly KORVANE_API_KEY counts. An empty value there reads as
// no key, and later key lines are not consulted.
TEST_P(GetKey, ReturnsTheFirstKeyLine) {
    write_file(env(), GetParam().content);
    auto key = store.get();
    ASSERT_TRUE(key) << key.error().reason;
    EXPECT_EQ(*key, GetParam().key);
}

// In AmongOthers, "KORVANE_API_KEY = k=v " is trimmed and split at its first '=', giving "k=v"
// even with other pairs around it.
INSTANTIATE_TEST_SUITE_P(
    Files, GetKey,
    ::testing::Values(GetCase{"First", "KORVANE_API_KEY=one\nKORVANE_API_KEY=two\n", "one"},
                      GetCase{"FirstEmptyHidesLater", "KORVANE_API_KEY=\nKORVANE_API_KEY=two\n",
                              std::nullopt},
                      GetCase{"OtherCaseIsAnotherName", "korvane_api_key=x\n", std::nullopt},
                      GetCase{"AmongOthers", "A=1\nKORVANE_API_KEY = k=v \nB=2\n", "k=v"}),
    [](const auto& info) { return info.param.name; });

// ---- Writing -----------------------------------------------------------------

struct WriteCase {
    std::string name;
    std::optional<std::string> before;   // none: no file
    std::optional<std::string> set_key;  // none: remove
    std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* out) {
    *out << c.name;
}

class WriteKey : public CredentialFile, public ::testing::WithParamInterface<WriteCase> {};

// After every set or remove, env must hold exactly the expected text, have mode 0600 and have no
// env.tmp beside it.
TEST_P(WriteKey, RewritesHeaderAndPairs) {
    const WriteCase& c = GetParam();
    if (c.before) write_file(env(), *c.before);
    auto written = c.set_key ? store.set(*c.set_key) : store.remove();
    ASSERT_TRUE(written) << written.error().reason;
    EXPECT_EQ(read_file(env()), c.after);
    EXPECT_EQ(testing::file_mode(env()), 0600u);
    EXPECT_FALSE(fs::exists(tmp()));
}

// A rewrite keeps only parsed pairs, in normalized form. For example "OTHER = 1 " becomes
// "OTHER=1", and comments, blank and malformed lines are dropped. The header is put in front, and
// a key that was absent is added at the end.
INSTANTIATE_TEST_SUITE_P(
    Files, WriteKey,
    ::testing::Values(
        WriteCase{"SetIntoMissingFile", std::nullopt, "k1", kHeader + "KORVANE_API_KEY=k1\n"},
        WriteCase{"SetKeepsOtherNamesDropsComments", "# mine\nOTHER = 1 \n\nbad line\n", "k1",
                  kHeader + "OTHER=1\nKORVANE_API_KEY=k1\n"},
        WriteCase{"SetReplacesOnlyTheFirstKeyInPlace",
                  "A=1\nKORVANE_API_KEY=old\nB=2\nKORVANE_API_KEY=old2\n", "new",
                  kHeader + "A=1\nKORVANE_API_KEY=new\nB=2\nKORVANE_API_KEY=old2\n"},
        WriteCase{"SetStoresTabAndNonAscii", std::nullopt, "a\tb\xC3\xA9",
                  kHeader + "KORVANE_API_KEY=a\tb\xC3\xA9\n"},
        WriteCase{"RemoveDropsEveryKeyLine", "KORVANE_API_KEY=a\nA=1\nKORVANE_API_KEY=b\n",
                  std::nullopt, kHeader + "A=1\n"},
        WriteCase{"RemoveWithoutFileWritesTheHeader", std::nullopt, std::nullopt, kHeader}),
    [](const auto& info) { return info.param.name; });

// There is no quarn directory beforehand, so remove must create it with mode 0700 and write a file
// holding only the header, pinned here at 181 bytes.
TEST(CredentialDirectory, RemoveCreatesTheQuarnDirectoryPrivate) {
    TestHome home;
    ASSERT_FALSE(fs::exists(home.quarn()));
    ASSERT_TRUE(DotQuarnStore().remove());
    EXPECT_EQ(testing::file_mode(home.quarn()), 0700u);
    EXPECT_EQ(read_file(home.quarn() / "env"), kHeader);
    EXPECT_EQ(kHeader.size(), 181u);
}

// A directory that already exists keeps its 0755 mode; only the file is forced to 0600.
TEST(CredentialDirectory, ExistingDirectoryModeIsLeftAlone) {
    TestHome home;
    fs::create_directory(home.quarn());
    ::chmod(home.quarn().c_str(), 0755);
    ASSERT_TRUE(DotQuarnStore().set("k"));
    EXPECT_EQ(testing::file_mode(home.quarn()), 0755u);
    EXPECT_EQ(testing::file_mode(home.quarn() / "env"), 0600u);
}

// A changed inode shows env was swapped for a new file, so a descriptor opened before the second
// set still reads the first content.
TEST_F(CredentialFile, RewriteReplacesTheFileRatherThanWritingIntoIt) {
    ASSERT_TRUE(store.set("first"));
    struct stat before {};
    ASSERT_EQ(::stat(env().c_str(), &before), 0);
    // A reader holding the old file keeps reading the old content.
    const int old_fd = ::open(env().c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(store.set("second"));
    struct stat after {};
    ASSERT_EQ(::stat(env().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    char buffer[512] = {};
    // Reads at most 511 bytes from offset 0. A failed pread returns -1, so n is clamped to 0
    // before building the string.
    const auto n = ::pread(old_fd, buffer, sizeof buffer - 1, 0);
    ::close(old_fd);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              kHeader + "KORVANE_API_KEY=first\n");
}

// Two writers race while a reader loops; each writer sets 100 keys of different lengths, 1000 to
// 1099 'b' and 2000 to 2099 'a'.
TEST_F(CredentialFile, ConcurrentReadersNeverSeeAHalfWrittenFile) {
    write_file(env(), "OTHER=keep\n");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            const std::string content = read_file(env());
            const auto pairs = credentials::parse_pairs(content);
            // A snapshot counts as whole only if it is the untouched original or a complete
            // rewrite. A complete rewrite has the header, a final newline, OTHER=keep first and
            // one key line of at least 1000 characters; anything truncated or mixed fails this.
            const bool whole =
                content == "OTHER=keep\n" ||
                (content.starts_with(kHeader) && content.ends_with("\n") && pairs.size() == 2 &&
                 pairs[0] == Pair{"OTHER", "keep"} && pairs[1].first == "KORVANE_API_KEY" &&
                 pairs[1].second.size() >= 1000);
            if (!whole) ++bad;
        }
    });
    std::thread other_writer([&] {
        // ASSERT_TRUE inside a void lambda only returns from that lambda, so a failed set ends
        // this writer thread early rather than the test.
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(store.set(std::string(1000 + i, 'b')));
    });
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(store.set(std::string(2000 + i, 'a')));
    other_writer.join();
    // Set only after both writers are joined, so the reader keeps checking for the whole span of
    // writing.
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    // After all 200 writes the file still holds exactly two pairs: OTHER and a single key line.
    EXPECT_EQ(credentials::parse_pairs(read_file(env())).size(), 2u);
}

// A stale env.tmp with mode 0666 and extra pairs must not be reused. The result holds only the new
// key, since env did not exist, and has mode 0600.
TEST_F(CredentialFile, LeftoverTemporaryFileDoesNotShapeTheNewFile) {
    write_file(tmp(), "KORVANE_API_KEY=stale\nINJECTED=1\n");
    ::chmod(tmp().c_str(), 0666);
    ASSERT_TRUE(store.set("fresh"));
    EXPECT_EQ(read_file(env()), kHeader + "KORVANE_API_KEY=fresh\n");
    EXPECT_EQ(testing::file_mode(env()), 0600u);
    EXPECT_FALSE(fs::exists(tmp()));
}

// A link planted at env.tmp must neither be written through nor copy its mode. The target keeps
// its content and 0644, env ends up a regular file, and the link itself is gone.
TEST_F(CredentialFile, TemporaryNameAsALinkIsNotFollowed) {
    const fs::path target = home.root() / "elsewhere";
    write_file(target, "untouched\n");
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, tmp());
    ASSERT_TRUE(store.set("fresh"));
    EXPECT_EQ(read_file(target), "untouched\n");
    EXPECT_EQ(testing::file_mode(target), 0644u);
    EXPECT_FALSE(fs::is_symlink(env()));
    EXPECT_EQ(testing::file_mode(env()), 0600u);
    EXPECT_EQ(read_file(env()), kHeader + "KORVANE_API_KEY=fresh\n");
    // symlink_status is used because exists on the path alone would follow the link to the target,
    // which still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
}

// ---- Failures ----------------------------------------------------------------

struct FailureCase {
    std::string name;
    // Runs before the call to set up the failure; it may also clear HOME or remove directories.
    std::function<void(const TestHome&)> arrange;
    bool write;  // write_pairs, else read_pairs
    // Built from the home because the expected text holds paths that differ on every run.
    std::function<std::string(const TestHome&)> reason;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class StoreFailure : public ::testing::TestWithParam<FailureCase> {};

// Besides the reason text, any env that was a regular file beforehand must be byte for byte the
// same after the failed call.
TEST_P(StoreFailure, GivesItsReason) {
    TestHome home;
    const FailureCase& c = GetParam();
    c.arrange(home);
    const std::string before = fs::is_regular_file(home.quarn() / "env")
                                   ? read_file(home.quarn() / "env")
                                   : std::string("(none)");
    // A sentinel that can never equal an expected reason, so an unexpected success shows up as a
    // mismatch.
    std::string reason = "(success)";
    if (c.write) {
        if (auto r = credentials::write_pairs({{"A", "1"}}); !r) reason = r.error().reason;
    } else {
        if (auto r = credentials::read_pairs(); !r) reason = r.error().reason;
    }
    EXPECT_EQ(reason, c.reason(home));
    if (fs::is_regular_file(home.quarn() / "env")) {
        EXPECT_EQ(read_file(home.quarn() / "env"), before);
    }
}

std::string path_of(const fs::path& path) {
    return path.string();
}

// Reasons take the form "cannot create|write|replace <path>: <system error text>" or "<env path>
// is unreadable: <cause>". A missing home is not created; only the quarn directory below it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFailure,
    ::testing::Values(
        FailureCase{"NoHomeOnWrite", [](const TestHome&) { ::setenv("HOME", "", 1); }, true,
                    [](const TestHome&) { return std::string("cannot locate a home directory"); }},
        FailureCase{"NoHomeOnRead", [](const TestHome&) { ::setenv("HOME", "", 1); }, false,
                    [](const TestHome&) { return std::string("cannot locate a home directory"); }},
        FailureCase{"FileWhereTheDirectoryBelongs",
                    [](const TestHome& h) { write_file(h.quarn(), "x"); }, true,
                    [](const TestHome& h) {
                        return "cannot create " + path_of(h.quarn()) + ": File exists";
                    }},
        FailureCase{
            "MissingHomeIsNotCreated", [](const TestHome& h) { fs::remove_all(h.home()); }, true,
            [](const TestHome& h) {
                return "cannot create " + path_of(h.quarn()) + ": No such file or directory";
            }},
        FailureCase{
            "DirectoryStandsAtTheTemporaryName",
            [](const TestHome& h) { fs::create_directories(h.quarn() / "env.tmp" / "inside"); },
            true,
            [](const TestHome& h) {
                return "cannot write " + path_of(h.quarn() / "env.tmp") + ": Is a directory";
            }},
        FailureCase{"DirectoryStandsAtTheFile",
                    [](const TestHome& h) { fs::create_directories(h.quarn() / "env" / "x"); },
                    true,
                    [](const TestHome& h) {
                        return "cannot replace " + path_of(h.quarn() / "env") + ": Is a directory";
                    }},
        FailureCase{"FileNotUtf8",
                    [](const TestHome& h) {
                        fs::create_directory(h.quarn());
                        write_file(h.quarn() / "env", "KORVANE_API_KEY=\xFF\xFE\n");
                    },
                    false,
                    [](const TestHome& h) {
                        return path_of(h.quarn() / "env") +
                               " is unreadable: stream did not contain valid UTF-8";
                    }},
        FailureCase{"QuarnIsAFile", [](const TestHome& h) { write_file(h.quarn(), "x"); }, false,
                    [](const TestHome& h) {
                        return path_of(h.quarn() / "env") + " is unreadable: Not a directory";
                    }},
        // Only a small regular file is read: nothing else is waited on or
        // read without end.
        FailureCase{"DeviceAtTheFile",
                    [](const TestHome& h) {
                        fs::create_directory(h.quarn());
                        // env is a link to a character device; the file type is checked after
                        // following the link, so reading does not hang or run on.
                        fs::create_symlink("/dev/null", h.quarn() / "env");
                    },
                    false,
                    [](const TestHome& h) {
                        return path_of(h.quarn() / "env") +
                               " is unreadable: a character device, not a regular file";
                    }},
        FailureCase{"FileLargerThanTheStoreReads",
                    [](const TestHome& h) {
                        fs::create_directory(h.quarn());
                        write_file(h.quarn() / "env", "KORVANE_API_KEY=k\n");
                        // The file starts with a valid key line and is then padded to one byte
                        // over 65,536, so size alone causes the refusal.
                        fs::resize_file(h.quarn() / "env", 65'537);
                    },
                    false,
                    [](const TestHome& h) {
                        return path_of(h.quarn() / "env") +
                               " is unreadable: larger than 65,536 bytes";
                    }}),
    [](const auto& info) { return info.param.name; });

// A non-empty directory at env makes the final replace step fail after env.tmp was written; the
// temporary file must still be removed.
TEST(StoreFailureCleanup, FailedRenameLeavesNoTemporaryFile) {
    TestHome home;
    fs::create_directories(home.quarn() / "env" / "x");
    ASSERT_FALSE(credentials::write_pairs({}));
    EXPECT_FALSE(fs::exists(home.quarn() / "env.tmp"));
}

// display places the reason between fixed text saying the key was not saved but still serves this
// session.
TEST(StoreErrorText, DisplaysTheReasonInItsSentence) {
    EXPECT_EQ(StoreError{"cannot locate a home directory"}.display(),
              "The API key could not be saved: cannot locate a home directory. It will be used "
              "for this session but you will have to enter it again next time.");
}

// A key with a line break would add lines of its own to the file.
class ForbiddenKey : public CredentialFile, public ::testing::WithParamInterface<std::string> {};

// The planted file has no header, so reading it back unchanged proves no rewrite happened, and no
// env.tmp was made.
TEST_P(ForbiddenKey, IsRefusedAndNothingIsWritten) {
    write_file(env(), "OTHER=1\nKORVANE_API_KEY=old\n");
    auto result = store.set(GetParam());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, "the key contains characters it cannot contain");
    EXPECT_EQ(read_file(env()), "OTHER=1\nKORVANE_API_KEY=old\n");
    EXPECT_FALSE(fs::exists(tmp()));
}

// Line feed, carriage return and other control bytes are refused. The NUL case is built with an
// explicit length of 5, because a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(Keys, ForbiddenKey,
                         ::testing::Values(std::string("abc\nINJECTED=1"), std::string("abc\rdef"),
                                           std::string("ab\x01"), std::string("ab\x7F"),
                                           std::string("ab\0cd", 5)));

// ---- Mask --------------------------------------------------------------------

struct MaskCase {
    std::string name;
    std::string key;
    std::string hint;
};

void PrintTo(const MaskCase& c, std::ostream* out) {
    *out << c.name;
}

class Mask : public ::testing::TestWithParam<MaskCase> {};

// mask counts UTF-8 characters, not bytes. A key of eight characters or fewer shows only kBullets;
// a longer one shows kBullets followed by its last four characters.
TEST_P(Mask, ShowsBulletsAndTheLastFourCharacters) {
    EXPECT_EQ(credentials::mask(GetParam().key), GetParam().hint);
}

// Fixed prefix expected at the start of every hint, whatever the key length.
const std::string kBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80"
    "\xA2";

// For example "qk_live_0123456789" has 18 characters, more than eight, so the hint is kBullets
// plus "6789".
INSTANTIATE_TEST_SUITE_P(
    Keys, Mask,
    ::testing::Values(MaskCase{"Empty", "", kBullets},
                      MaskCase{"EightCharacters", "abcdefgh", kBullets},
                      MaskCase{"NineCharacters", "abcdefghi", kBullets + "fghi"},
                      MaskCase{"Long", "qk_live_0123456789", kBullets + "6789"},
                      // Nine two-byte characters: the last four characters, eight bytes.
                      MaskCase{"TwoByteCharacters",
                               "\xC3\xA0\xC3\xA1\xC3\xA2\xC3\xA3\xC3\xA4\xC3\xA5\xC3\xA6\xC3\xA7"
                               "\xC3\xA8",
                               kBullets + "\xC3\xA5\xC3\xA6\xC3\xA7\xC3\xA8"},
                      // Eight two-byte characters are sixteen bytes but still eight characters.
                      MaskCase{"EightTwoByteCharacters",
                               "\xC3\xA0\xC3\xA1\xC3\xA2\xC3\xA3\xC3\xA4\xC3\xA5\xC3\xA6\xC3\xA7",
                               kBullets}),
    [](const auto& info) { return info.param.name; });

// ---- Legacy migration --------------------------------------------------------

using M = LegacyMigration;

struct MigrationCase {
    std::string name;
    // Set through store.set before migrating, so it is stored in the normal format.
    std::optional<std::string> stored;  // key in `env` beforehand
    std::optional<std::string> legacy;  // content of the old file; none: no file
    // Compared with == against the result, so the payload inside the alternative (stored key,
    // error) must match too.
    LegacyMigration outcome;
    std::optional<std::string> stored_after;
    // Whether the old credentials file must still exist after migrating.
    bool legacy_remains;
};

void PrintTo(const MigrationCase& c, std::ostream* out) {
    *out << c.name;
}

class Migration : public ::testing::TestWithParam<MigrationCase> {};

// The outcome, the key get returns afterwards and the old file's presence are all checked, so a
// wrong deletion fails even when the outcome is right.
TEST_P(Migration, MovesTheOldKeyIntoTheStore) {
    const MigrationCase& c = GetParam();
    TestHome home;
    DotQuarnStore store;
    if (c.stored) {
        ASSERT_TRUE(store.set(*c.stored));
    }
    const fs::path legacy = home.root() / "credentials";
    if (c.legacy) write_file(legacy, *c.legacy);

    auto result = credentials::migrate_legacy(store, legacy);
    ASSERT_TRUE(result) << result.error().reason;
    EXPECT_EQ(*result, c.outcome);
    EXPECT_EQ(store.get().value(), c.stored_after);
    EXPECT_EQ(fs::exists(legacy), c.legacy_remains);
}

// In OldKeyMoved the old content "  legacy-key-123 \n" is trimmed to "legacy-key-123" and stored,
// then the file is deleted. Blank content gives Nothing and is also deleted. Content that is not
// text or is too large gives Nothing and the file stays.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Migration,
    ::testing::Values(
        MigrationCase{"NoOldFileNoKey", std::nullopt, std::nullopt, M{M::Nothing{}}, std::nullopt,
                      false},
        MigrationCase{"NoOldFileStoredKey", "kept", std::nullopt, M{M::Nothing{}}, "kept", false},
        // The stored key wins and the old file is deleted unread.
        MigrationCase{"StoredKeyWinsOverOldFile", "kept", "other-key\n", M{M::Stored{"kept"}},
                      "kept", false},
        MigrationCase{"OldKeyMoved", std::nullopt, "  legacy-key-123 \n",
                      M{M::Stored{"legacy-key-123"}}, "legacy-key-123", false},
        MigrationCase{"OldFileBlank", std::nullopt, " \n\t ", M{M::Nothing{}}, std::nullopt, false},
        MigrationCase{"OldFileNotText", std::nullopt, "\xFF\xFE", M{M::Nothing{}}, std::nullopt,
                      true},
        // More than a key file ever held is not read as one.
        MigrationCase{"OldFileLargerThanAKey", std::nullopt,
                      "legacy-key-123" + std::string(4'096, ' '), M{M::Nothing{}}, std::nullopt,
                      true},
        // A key with a line break inside cannot be stored; it stays usable
        // for the run and the old file stays.
        MigrationCase{"OldKeyWithLineBreak", std::nullopt, "abc\nINJECTED=1\n",
                      M{M::NotStored{"abc\nINJECTED=1",
                                     StoreError{"the key contains characters it cannot contain"}}},
                      std::nullopt, true}),
    [](const auto& info) { return info.param.name; });

// The old path is a non-empty directory, so deleting it fails. Migration still succeeds and
// reports StoredLegacyKept with the stored key.
TEST(MigrationFailure, OldFileThatCannotBeDeletedIsReported) {
    TestHome home;
    DotQuarnStore store;
    ASSERT_TRUE(store.set("kept"));
    const fs::path legacy = home.root() / "credentials";
    fs::create_directories(legacy / "not-empty");
    auto result = credentials::migrate_legacy(store, legacy);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (M{M::StoredLegacyKept{"kept"}}));
}

// A store that cannot be read makes migrate_legacy return that read error itself, and the old file
// is left with its content.
TEST(MigrationFailure, UnreadableStoreTouchesNothing) {
    TestHome home;
    fs::create_directory(home.quarn());
    write_file(home.quarn() / "env", "\xFF");
    const fs::path legacy = home.root() / "credentials";
    write_file(legacy, "legacy");
    DotQuarnStore store;
    auto result = credentials::migrate_legacy(store, legacy);
    ASSERT_FALSE(result);
    EXPECT_TRUE(
        result.error().reason.ends_with("is unreadable: stream did not contain valid UTF-8"));
    EXPECT_EQ(read_file(legacy), "legacy");
}

// The first get reports no key, and the second, after set, reports a different key, so the
// read-back check fails. The outcome is NotStored with "legacy" and the old file stays.
TEST(MigrationFailure, KeyThatDoesNotReadBackIsNotStored) {
    TestHome home;
    const fs::path legacy = home.root() / "credentials";
    write_file(legacy, "legacy");
    testing::ScriptedStore store;
    store.gets = {std::optional<std::string>{}, std::optional<std::string>{"something-else"}};
    auto result = credentials::migrate_legacy(store, legacy);
    ASSERT_TRUE(result);
    const StoreError no_read_back{"the key file was written but did not read back"};
    EXPECT_EQ(*result, (M{M::NotStored{"legacy", no_read_back}}));
    EXPECT_TRUE(fs::exists(legacy));
}

// The set error is passed through unchanged inside NotStored, and the old file is kept so the key
// is not lost.
TEST(MigrationFailure, StoreThatRefusesTheKeyIsNotStored) {
    TestHome home;
    const fs::path legacy = home.root() / "credentials";
    write_file(legacy, "legacy");
    testing::ScriptedStore store;
    store.set_error = StoreError{"cannot write somewhere: No space left on device"};
    auto result = credentials::migrate_legacy(store, legacy);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (M{M::NotStored{"legacy", *store.set_error}}));
    EXPECT_TRUE(fs::exists(legacy));
}

}  // namespace
}  // namespace korvane
