/*
 * Tests the agent audit log: argument redaction, UTC stamps and millisecond clocks, the compact
 * one-line JSON layout and its 0600 mode, size-based rotation into three numbered generations,
 * appends from many threads, failure reports on standard error, and the per-day call counter and
 * newest-calls list kept in McpState. Each AuditLogTest case gets its own temporary directory
 * whose log is data/mcp/audit.jsonl; nothing under data exists until the code under test creates
 * it. fixed_record builds records with a fixed stamp so written lines can be compared byte for
 * byte, and lines_of reads a log back line by line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "mcp/audit.h"
#include "mcp/pending.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Splits the file's text on newlines; getline drops each terminator, so a final newline adds no
// empty line and a file of N whole lines yields N strings.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Fixed stamp, Read class and Approved decision give identical lines for identical tools and args;
// args are stored exactly as passed, with no redaction here.
audit::Record fixed_record(std::string tool, json args = json::object()) {
    audit::Record record;
    record.ts = "2024-05-01T10:00:00Z";
    record.tool = std::move(tool);
    record.class_ = ConsentClass::Read;
    record.decision = Decision::Approved;
    record.args = std::move(args);
    return record;
}

// Each row pairs input arguments with the exact dump of redact's output. Values under allowed keys
// pass whole; any other value becomes a placeholder naming its kind and size: strings by character
// count, objects by key count, arrays by item count, and numbers, bools and null by type alone.
// Anything that is not an object becomes one placeholder string, and an empty object stays empty.
TEST(AuditRedactTest, OnlyAllowedKeysKeepTheirValues) {
    const struct {
        const char* args;
        const char* redacted;
    } cases[] = {
        {R"({"path":"/a/b","query":{"x":1,"y":2},"method":"GET"})",
         R"({"method":"<redacted: 3 chars>","path":"/a/b","query":"<redacted: 2 keys>"})"},
        {"null", R"("<redacted: arguments were not an object>")"},
        {"[1,2]", R"("<redacted: arguments were not an object>")"},
        {R"("path")", R"("<redacted: arguments were not an object>")"},
        {"{}", "{}"},
        {R"({"days":7,"paused":true})", R"({"days":"<redacted: number>","paused":true})"},
        {R"({"id":null,"flag":false,"ratio":-1.5,"items":[1,[2],3],"n":-3,"token":"s3cret"})",
         R"({"flag":"<redacted: bool>","id":"<redacted: null>","items":"<redacted: 3 items>",)"
         R"("n":"<redacted: number>","ratio":"<redacted: number>","token":"<redacted: 6 chars>"})"},
        // Characters, not bytes: two characters of four bytes each.
        {"{\"query\":\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}", R"({"query":"<redacted: 2 chars>"})"},
        // Allowed keys pass whole, nested secrets included; keys match exactly.
        {R"({"paths":["a",{"secret":"x"}],"mode":{"token":"t"},"Path":"p","path ":"q"})",
         R"({"Path":"<redacted: 1 chars>","mode":{"token":"t"},"path ":"<redacted: 1 chars>",)"
         R"("paths":["a",{"secret":"x"}]})"},
        {R"({"slot":1,"tail":2,"limit":3,"job_id":4,"run_id":5,"offset":6,"file_id":7,)"
         R"("keyword":8,"filename":9,"disk_size":10,"project_id":11,"template_id":12,)"
         R"("machine_type":13,"environment_id":14})",
         R"({"disk_size":10,"environment_id":14,"file_id":7,"filename":9,"job_id":4,"keyword":8,)"
         R"("limit":3,"machine_type":13,"offset":6,"project_id":11,"run_id":5,"slot":1,"tail":2,)"
         R"("template_id":12})"},
    };
    // The expected texts list keys alphabetically because an nlohmann object keeps its keys sorted
    // and dump() writes them in that order.
    for (const auto& c : cases) {
        EXPECT_EQ(audit::redact(json::parse(c.args)).dump(), c.redacted) << c.args;
    }
}

TEST(AuditClockTest, UtcStampsAndMilliseconds) {
    using std::chrono::system_clock;
    // Builds a time point secs seconds plus nanos nanoseconds from the epoch; negative secs reach
    // before it.
    const auto at = [](std::int64_t secs, std::int64_t nanos = 0) {
        return system_clock::time_point{} +
               std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(secs) +
                                                                  std::chrono::nanoseconds(nanos));
    };
    // Times before the epoch clamp to the epoch stamp and to 0 ms, and fractions are cut, never
    // rounded: 1 s plus 999,999,999 ns stamps second 1 and gives 1999 ms, while 999,999 ns below
    // one millisecond gives 0.
    const struct {
        system_clock::time_point when;
        const char* stamp;
        std::uint64_t ms;
    } cases[] = {
        {at(0), "1970-01-01T00:00:00Z", 0},
        {at(-1), "1970-01-01T00:00:00Z", 0},
        {at(-86400 * 400), "1970-01-01T00:00:00Z", 0},
        {at(0, 999'999), "1970-01-01T00:00:00Z", 0},
        {at(1, 999'999'999), "1970-01-01T00:00:01Z", 1999},
        {at(951'782'400), "2000-02-29T00:00:00Z", 951'782'400'000},
        {at(1'709'251'199, 500'000'000), "2024-02-29T23:59:59Z", 1'709'251'199'500},
        {at(4'102'444'800), "2100-01-01T00:00:00Z", 4'102'444'800'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audit::now_rfc3339(c.when), c.stamp) << c.stamp;
        EXPECT_EQ(pending::now_ms(c.when), c.ms) << c.stamp;
    }
    // With no argument the current clock is used, so only the stamp's shape can be checked.
    EXPECT_THAT(audit::now_rfc3339(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    // today() is the date part, the first ten characters of the current stamp.
    EXPECT_EQ(audit::today(), audit::now_rfc3339().substr(0, 10));
}

// A fresh temporary directory per test keeps rotated files and counters from leaking between
// tests.
class AuditLogTest : public ::testing::Test {
  protected:
    testing::TempDir dir_;
    fs::path data_ = dir_.path() / "data";
    fs::path log_ = data_ / "mcp" / "audit.jsonl";
};

// Top-level keys keep a fixed order rather than sorted order: ts, tool, class, decision, then
// session and actor only when set, args, upstream_status only when set, and duration_ms last; the
// args inside are still sorted.
TEST_F(AuditLogTest, RecordsAreCompactLinesWithTheirKeysInOrder) {
    audit::Record record = fixed_record("quarn_get", json::parse(R"({"path":"/x","b":1})"));
    record.duration_ms = 12;
    audit::append(data_, record);
    record.session = "s-1";
    record.actor = "ada";
    record.upstream_status = 404;
    record.decision = Decision::TimedOut;
    record.class_ = ConsentClass::AlwaysConfirm;
    audit::append(data_, record);

    EXPECT_EQ(testing::read_file(log_),
              R"({"ts":"2024-05-01T10:00:00Z","tool":"quarn_get","class":"read",)"
              R"("decision":"approved","args":{"b":1,"path":"/x"},"duration_ms":12})"
              "\n"
              R"({"ts":"2024-05-01T10:00:00Z","tool":"quarn_get","class":"always_confirm",)"
              R"("decision":"timed_out","session":"s-1","actor":"ada","args":{"b":1,"path":"/x"},)"
              R"("upstream_status":404,"duration_ms":12})"
              "\n");
    // A new log is created owner-only.
    EXPECT_EQ(testing::file_mode(log_), 0600u);

    // An existing wider log is narrowed on the next append.
    fs::permissions(log_, static_cast<fs::perms>(0644));
    // Unlike ensure_log further down, append narrows an existing log back to 0600.
    audit::append(data_, record);
    EXPECT_EQ(testing::file_mode(log_), 0600u);

    // make stamps the current time and redacts its args, so "abc" becomes a three-character
    // placeholder, while duration and the optional fields stay empty.
    const audit::Record made = audit::Record::make("local_status", ConsentClass::WriteReversible,
                                                   Decision::Denied, json::parse(R"({"q":"abc"})"));
    EXPECT_THAT(made.ts, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    EXPECT_EQ(made.args.dump(), R"({"q":"<redacted: 3 chars>"})");
    EXPECT_EQ(made.duration_ms, 0u);
    EXPECT_FALSE(made.session || made.actor || made.upstream_status);
}

// Rotation happens when the log already holds at least the limit, before the new line is written:
// limit minus one appends, the limit itself and one past it rotate.
TEST_F(AuditLogTest, RotatesOnceTheLogHasReachedItsLimit) {
    const struct {
        std::uint64_t size;
        bool rotates;
    } cases[] = {{audit::kRotateAtBytes - 1, false},
                 {audit::kRotateAtBytes, true},
                 {audit::kRotateAtBytes + 1, true}};
    for (const auto& c : cases) {
        // Each case starts with no data directory, so a generation left by an earlier case cannot
        // satisfy the checks.
        fs::remove_all(data_);
        fs::create_directories(log_.parent_path());
        testing::write_file(log_, std::string(c.size, 'x'));
        audit::append(data_, fixed_record("t"));
        const std::string line = fixed_record("t").to_json().dump() + "\n";
        if (c.rotates) {
            // After rotating, the current log holds only the new line and generation 1 holds the
            // old content untouched.
            EXPECT_EQ(testing::read_file(log_), line) << c.size;
            EXPECT_EQ(fs::file_size(audit::rotated_path(data_, 1)), c.size);
        } else {
            EXPECT_EQ(fs::file_size(log_), c.size + line.size());
            EXPECT_FALSE(fs::exists(audit::rotated_path(data_, 1)));
        }
    }
    // Generation n is named audit.<n>.jsonl beside the current log.
    EXPECT_EQ(audit::rotated_path(data_, 2), data_ / "mcp" / "audit.2.jsonl");
}

TEST_F(AuditLogTest, ThreeGenerationsAreKeptAndTheOldestDropped) {
    // With a limit of one byte every append after the first rotates.
    for (int n = 1; n <= 5; ++n)
        audit::append(data_, fixed_record("call" + std::to_string(n)), 1);

    // With a one-byte limit, five appends shift each earlier line one generation down: call5 is
    // current, then call4, call3 and call2, and call1 falls off the end of generation 3.
    const std::pair<fs::path, std::string> expected[] = {{log_, "call5"},
                                                         {audit::rotated_path(data_, 1), "call4"},
                                                         {audit::rotated_path(data_, 2), "call3"},
                                                         {audit::rotated_path(data_, 3), "call2"}};
    for (const auto& [file, tool] : expected) {
        const auto lines = lines_of(file);
        ASSERT_EQ(lines.size(), 1u) << file;
        EXPECT_EQ(json::parse(lines[0])["tool"], tool) << file;
    }
    EXPECT_FALSE(fs::exists(audit::rotated_path(data_, 4)));
    // Exactly four entries remain in the folder, so rotation leaves no extra or temporary files
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "mcp"), fs::directory_iterator()), 4);
}

// Many calls logged at once across three rotations: each rotation happens
// exactly once, at its boundary, so every generation holds whole lines and
// none of them is lost or rotated away early.
TEST_F(AuditLogTest, ConcurrentCallsRotateOnceAndLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20;
    constexpr std::size_t kLinesPerGeneration = 50;
    // The path is zero-padded to a fixed width, so every record dumps to the same length and any
    // split or merged line shows up as a wrong length.
    const auto record_for = [](int thread, int n) {
        char path[16];
        std::snprintf(path, sizeof path, "t%02d-%04d", thread, n);
        return fixed_record("quarn_get", audit::redact(json{{"path", path}, {"query", "secret"}}));
    };
    // One line's length, its newline included.
    const std::size_t line_size = record_for(0, 0).to_json().dump().size() + 1;
    // A limit of exactly 50 lines makes each generation rotate once it holds 50, so 160 appends
    // end with three full generations and 10 lines in the current log.
    const std::uint64_t limit = kLinesPerGeneration * line_size;

    McpState state;
    // The latch holds every thread until all have started, so the appends overlap as much as
    // possible.
    std::latch start(kThreads);
    {
        // The jthreads join when this block ends, so every append has finished before the checks
        // run.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int n = 0; n < kPerThread; ++n) {
                    const auto record = record_for(t, n);
                    audit::append(data_, record, limit);
                    audit::count_call(state, record, "2024-05-01");
                }
            });
        }
    }

    // Listed oldest first; the current log expects 8 × 20 − 150 = 10 lines.
    const std::pair<fs::path, std::size_t> generations[] = {{audit::rotated_path(data_, 3), 50},
                                                            {audit::rotated_path(data_, 2), 50},
                                                            {audit::rotated_path(data_, 1), 50},
                                                            {log_, kThreads * kPerThread - 150}};
    std::set<std::string> seen;
    for (const auto& [file, count] : generations) {
        const auto lines = lines_of(file);
        EXPECT_EQ(lines.size(), count) << file;
        for (const auto& line : lines) {
            // A length other than line_size would mean a torn or interleaved write.
            ASSERT_EQ(line.size() + 1, line_size) << file << ": " << line;
            const json parsed = json::parse(line);
            EXPECT_EQ(parsed["args"]["query"], "<redacted: 6 chars>");
            // insert reports false for a path already seen, so a line logged twice fails here.
            EXPECT_TRUE(seen.insert(parsed["args"]["path"].get<std::string>()).second) << line;
        }
    }
    // 160 distinct paths across the four files: no line was lost or rotated away.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));

    auto inner = state.lock();
    EXPECT_EQ(inner->snapshot.calls_today, static_cast<std::uint32_t>(kThreads * kPerThread));
    // The newest-calls list stops at kRecentCalls however many calls are counted.
    EXPECT_EQ(inner->snapshot.recent.size(), kRecentCalls);
}

TEST_F(AuditLogTest, FailuresGoToStandardErrorOnly) {
    {
        // The data directory is a file: no directory, no line; still counted.
        testing::write_file(data_, "");
        McpState state;
        testing::StderrCapture err;
        // log both appends and counts; the call is counted and listed even though its line could
        // not be written.
        audit::log(state, data_, "quarn_get", ConsentClass::Read, Decision::AutoApproved,
                   json::object(), 3);
        EXPECT_EQ(err.text(), "agent audit: could not create the log directory: Not a directory\n");
        EXPECT_EQ(state.lock()->snapshot.calls_today, 1u);
        ASSERT_EQ(state.lock()->snapshot.recent.size(), 1u);
        EXPECT_EQ(state.lock()->snapshot.recent[0].duration_ms, 3u);
        // Removing the file lets the next blocks create a real data directory.
        fs::remove(data_);
    }
    {
        // A directory where the log belongs.
        fs::create_directories(log_);
        testing::StderrCapture err;
        audit::append(data_, fixed_record("t"));
        // The message carries the log path and the system's text for the failing errno.
        EXPECT_EQ(err.text(),
                  "agent audit: could not open " + log_.string() + ": Is a directory\n");
        fs::remove(log_);
    }
    {
        // Every generation is a directory that cannot be moved: the current
        // log cannot rotate, and the line goes to the full file.
        for (std::uint32_t n = 1; n <= 3; ++n) {
            // A file inside each generation directory keeps it non-empty, so nothing can be
            // renamed over it.
            fs::create_directories(audit::rotated_path(data_, n) / "keep");
        }
        testing::write_file(log_, "full\n");
        testing::StderrCapture err;
        // The one-byte limit forces a rotation attempt; when it fails the new line is still
        // appended, giving two lines.
        audit::append(data_, fixed_record("t"), 1);
        EXPECT_THAT(err.text(), StartsWith("agent audit: could not rotate the log: "));
        EXPECT_EQ(lines_of(log_).size(), 2u);
    }
}

// The counter restarts at 1 on a day other than the counted one (including the empty start), adds
// one on the same day, and stays at the 32-bit maximum instead of wrapping to 0.
TEST(AuditCountTest, CallsAreCountedPerUtcDay) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    const struct {
        const char* counted_day;
        std::uint32_t before;
        const char* day;
        std::uint32_t after;
    } cases[] = {
        {"", 0, "2024-05-01", 1},
        {"2024-05-01", 5, "2024-05-01", 6},
        {"2024-05-01", 5, "2024-05-02", 1},  // the first call after midnight
        {"2024-05-01", kMax, "2024-05-01", kMax},
        {"2024-05-01", kMax, "2024-05-02", 1},
    };
    for (const auto& c : cases) {
        McpState state;
        // calls_day records which day the current count belongs to.
        state.lock()->calls_day = c.counted_day;
        state.lock()->snapshot.calls_today = c.before;
        audit::count_call(state, fixed_record("t"), c.day);
        EXPECT_EQ(state.lock()->snapshot.calls_today, c.after) << c.counted_day << " " << c.day;
        // Every counted call leaves calls_day at the day it was counted on.
        EXPECT_EQ(state.lock()->calls_day, c.day);
    }
}

// Odd-numbered calls are AutoApproved and even ones Refused; the list keeps the 20 newest with the
// newest first, so index i holds call 21 − i and call 1 is dropped, while calls_today still counts
// all 21.
TEST_F(AuditLogTest, TheTwentyNewestCallsAreKeptNewestFirst) {
    McpState state;
    for (int n = 1; n <= 21; ++n) {
        audit::log(state, data_, "tool_" + std::to_string(n), ConsentClass::Read,
                   n % 2 ? Decision::AutoApproved : Decision::Refused, json::object(),
                   static_cast<std::uint64_t>(n));
    }
    const AgentSnapshot snapshot = state.lock()->snapshot;
    ASSERT_EQ(snapshot.recent.size(), 20u);
    for (std::size_t i = 0; i < snapshot.recent.size(); ++i) {
        const int n = 21 - static_cast<int>(i);
        EXPECT_EQ(snapshot.recent[i].tool, "tool_" + std::to_string(n));
        EXPECT_EQ(snapshot.recent[i].duration_ms, static_cast<std::uint64_t>(n));
        EXPECT_EQ(snapshot.recent[i].decision, n % 2 ? Decision::AutoApproved : Decision::Refused);
    }
    EXPECT_EQ(snapshot.calls_today, 21u);
    EXPECT_EQ(state.lock()->calls_day, audit::today());

    const auto lines = lines_of(log_);
    ASSERT_EQ(lines.size(), 21u);
    const json last = json::parse(lines.back());
    EXPECT_EQ(last["tool"], "tool_21");
    // The newest list entry and the last log line carry the same stamp, so one record feeds both.
    EXPECT_EQ(last["ts"], snapshot.recent[0].ts);
}

// ensure_log creates an empty owner-only log, but keeps an existing log's content and its wider
// mode as they are.
TEST_F(AuditLogTest, EnsureLogCreatesAnEmptyPrivateLogAndKeepsAnExistingOne) {
    const auto made = audit::ensure_log(data_);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, log_);
    EXPECT_EQ(testing::read_file(log_), "");
    EXPECT_EQ(testing::file_mode(log_), 0600u);

    testing::write_file(log_, "kept\n");
    fs::permissions(log_, static_cast<fs::perms>(0644));
    ASSERT_TRUE(audit::ensure_log(data_));
    EXPECT_EQ(testing::read_file(log_), "kept\n");
    EXPECT_EQ(testing::file_mode(log_), 0644u);

    fs::remove(log_);
    fs::create_directory(log_);
    // Errors come back as text without the "agent audit:" prefix that append writes to standard
    // error.
    EXPECT_EQ(audit::ensure_log(data_).error(),
              "could not open " + log_.string() + ": Is a directory");
    testing::write_file(dir_.path() / "file", "");
    // A data path that is a plain file fails at creating its mcp folder.
    EXPECT_EQ(audit::ensure_log(dir_.path() / "file").error(),
              "could not create " + (dir_.path() / "file" / "mcp").string() + ": Not a directory");
}

}  // namespace
}  // namespace korvane::mcp
