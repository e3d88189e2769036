// The activity summary: its lenient date reader, the reduction of one item,
// and the whole summary against the local Quarn.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "mcp/workflows.h"
#include "quarn_fake.h"
#include "support/test_support.h"
#include "web_app.h"

namespace korvane {
namespace {

using nlohmann::json;
using testing::FakeReply;
using testing::QuarnFake;
using testing::WebApp;
using namespace std::chrono_literals;
namespace workflows = mcp::workflows;

using OptMs = std::optional<std::uint64_t>;

TEST(ParseIsoMs, ReadsLenientlyAndNeverOverflows) {
    const std::vector<std::pair<std::string, OptMs>> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-01-15", 1'768'435'200'000},
        {"2026-01-15T10:00:00Z", 1'768'471'200'000},
        {"2026-01-15T10:00:00+02:00", 1'768'471'200'000},
        {"2026-01-15T10:00:00.999Z", 1'768'471'200'000},
        {"2026-01-15T10:00", 1'768'471'200'000},
        {"2026-01-15T10", 1'768'471'200'000},
        {"2026-01-15T", 1'768'435'200'000},
        {"2026-01-15Txx:yy:zz", 1'768'435'200'000},
        {"+2026-01-15T10:00:00Z", 1'768'471'200'000},
        {"2026-+01-+15T+10:+00:00", 1'768'471'200'000},
        {"2026-01-15-extra", 1'768'435'200'000},
        {"2024-02-29", 1'709'164'800'000},
        {"2026-13-01", 1'798'761'600'000},  // no range test: month 13 is January next year
        {"2026-01-32", 1'769'904'000'000},
        {"2026-01-15T25:00:00", 1'768'525'200'000},
        {"2026-01-15T10:-30:00", 1'768'469'400'000},
        {"2026-01-15 10:00:00", std::nullopt},
        {"2026-01", std::nullopt},
        {"2026", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"-2026-01-15", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"0000-03-01", std::nullopt},
        // Outside values: every product or sum that would overflow refuses.
        {"9223372036854775807-01-01", std::nullopt},
        {"-9223372036854775808-01-01", std::nullopt},
        {"2026-9223372036854775807-01", std::nullopt},
        {"2026--9223372036854775808-01", std::nullopt},
        {"2026-01-9223372036854775807", std::nullopt},
        {"2026-01-01T9223372036854775807:00:00", std::nullopt},
        {"2026-01-01T00:9223372036854775807:00", std::nullopt},
        {"2026-01-01T00:00:9223372036854775807", std::nullopt},
        {"292277026596-12-04T15:30:07Z", std::nullopt},
        {"292278994-08-17T07:12:55Z", 9'223'372'036'854'775'000},
        {"292278994-08-17T07:12:56Z", std::nullopt},
        {"2026-01-01T00:00:99999999999999999999", 1'767'225'600'000},
        {"99999999999999999999-01-01", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(workflows::parse_iso_ms(text), expected) << text;
    }
}

TEST(Compact, KeepsTextFieldsAndNamesWhoTriggeredIt) {
    using Row = workflows::ActivityRow;
    auto created = [](std::string at) {
        Row row;
        row.created_at = std::move(at);
        return row;
    };
    auto by = [](std::string who) {
        Row row;
        row.triggered_by = std::move(who);
        return row;
    };
    const std::vector<std::pair<json, Row>> cases = {
        {json{{"id", "j1"},
              {"name", "Run"},
              {"type", "batch"},
              {"status", "ok"},
              {"state", "done"},
              {"created_at", "2026-01-01"},
              {"triggerer", "ada"}},
         Row{"j1", "Run", "batch", "ok", "done", "2026-01-01", "ada"}},
        {json{{"id", 7}, {"name", nullptr}, {"status", true}}, Row{}},
        {json{{"createdAt", "2026-02-02"}}, created("2026-02-02")},
        {json{{"created_at", 5}, {"createdAt", "2026-02-02"}}, created("2026-02-02")},
        {json{{"created_at", "a"}, {"createdAt", "b"}}, created("a")},
        {json{{"triggerer", {{"fullName", "Ada L."}, {"email", "a@x"}}}}, by("Ada L.")},
        {json{{"triggerer", {{"name", "Ada"}, {"fullName", "Ada L."}}}}, by("Ada")},
        {json{{"triggerer", {{"name", 3}, {"email", "a@x"}}}}, by("a@x")},
        {json{{"triggerer", json::object()}, {"owner", "bob"}}, Row{}},
        {json{{"triggerer", nullptr}, {"owner", "bob"}}, Row{}},
        {json{{"triggerer", 4}}, Row{}},
        {json{{"owner", {{"email", "bob@x"}}}}, by("bob@x")},
        {json{{"owner", json::array({"bob"})}}, Row{}},
        {json::array({"j1"}), Row{}},
        {json("j1"), Row{}},
    };
    for (const auto& [item, row] : cases) {
        EXPECT_EQ(workflows::compact(item), row) << item.dump();
    }
    EXPECT_EQ(
        Row({"j1", std::nullopt, "batch", std::nullopt, std::nullopt, "2026", "ada"}).to_json(),
        (json{{"id", "j1"}, {"type", "batch"}, {"created_at", "2026"}, {"triggered_by", "ada"}}));
}

TEST(DaysArgument, OnlyANonNegativeIntegerCounts) {
    const std::vector<std::pair<json, std::uint32_t>> cases = {
        {json(7), 7},    {json(0), 0},        {json(7.5), 30},  {json(-1), 30},
        {json("7"), 30}, {json(nullptr), 30}, {json(true), 30}, {json(4294967296ULL + 3), 3},
        {json(7.0), 30},
    };
    for (const auto& [value, days] : cases) {
        EXPECT_EQ(workflows::days_argument(value), days) << value.dump();
    }
}

class Summary : public ::testing::Test {
  protected:
    void SetUp() override {
        config.web_origin = fake.origin();
        token.text = web.mint(4'000'000'000, 1'700'000'000);
        token.claims = *mcp::SessionClaims::parse(token.text);
    }

    json summary(std::uint32_t days, std::uint32_t limit = workflows::kDefaultLimit) {
        return workflows::activity_summary(config, token, days, limit, kNow);
    }

    void serve(const std::string& stream, const json& answer) {
        fake.on("GET", "/sections/data/api/analysis/" + stream, FakeReply::json(200, answer));
    }

    // 2026-01-15T12:00:00Z
    static constexpr std::uint64_t kNow = 1'768'478'400'000;
    QuarnFake fake;
    WebApp web{fake};
    AppConfig config;
    mcp::SessionToken token;
};

TEST_F(Summary, MergesBothStreamsNewestFirstWithinTheWindow) {
    serve("jobs", {{"total", 120},
                   {"items", json::array({
                                 {{"id", "j-old"}, {"created_at", "2026-01-07T11:59:59Z"}},
                                 {{"id", "j-edge"}, {"created_at", "2026-01-08T12:00:00Z"}},
                                 {{"id", "j-new"}, {"created_at", "2026-01-15T09:00:00Z"}},
                                 {{"id", "j-same"}, {"created_at", "2026-01-14T00:00:00Z"}},
                                 {{"id", "j-undated"}},
                                 {{"id", "j-spaced"}, {"created_at", "2026-01-10 10:00:00"}},
                             })}});
    serve("sessions", json::array({
                          {{"id", "s-same"}, {"createdAt", "2026-01-14T00:00:00Z"}},
                          {{"id", "s-mid"}, {"created_at", "2026-01-12"}},
                          {{"id", "s-future"}, {"created_at", "2026-02-01"}},
                          "not an object",
                      }));
    const json result = summary(7);
    std::vector<std::string> ids;
    for (const auto& row : result["activity"])
        ids.push_back(row.value("id", "-"));
    // Sorted by the text: the spaced date sorts among the dated rows; the
    // job keeps its place before the session of the same time; rows without
    // a date come last in their stream order.
    EXPECT_EQ(ids, (std::vector<std::string>{"s-future", "j-new", "j-same", "s-same", "s-mid",
                                             "j-spaced", "j-edge", "j-undated", "-"}));
    EXPECT_EQ(result["returned"], 9);
    EXPECT_EQ(result["undated_kept"], 3);
    EXPECT_EQ(result["totals"], (json{{"jobs", 120}}));
    EXPECT_EQ(result["window_days"], 7);
    EXPECT_FALSE(result.contains("unavailable"));
    EXPECT_EQ(result["note"],
              "Up to 50 most-recent per stream, filtered to the last 7 days by created_at. "
              "`totals` is the full count on Quarn; if it exceeds what was returned, older "
              "activity is not listed here \xE2\x80\x94 page /analysis/jobs directly for it.");
    // Keys in ascending byte order, rows included.
    EXPECT_EQ(result.dump().substr(0, 13), "{\"activity\":[");
    EXPECT_EQ(result["activity"][0].dump(), R"({"created_at":"2026-02-01","id":"s-future"})");

    const auto jobs = fake.requests_to("/sections/data/api/analysis/jobs");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].target, "/sections/data/api/analysis/jobs?currentPage=1&pageSize=50");
    EXPECT_EQ(jobs[0].header("Authorization"), "Bearer " + token.text);
}

TEST_F(Summary, TheWindowEdges) {
    serve("jobs", {{"items", json::array({
                                 {{"id", "now"}, {"created_at", "2026-01-15T12:00:00Z"}},
                                 {{"id", "ms-before"}, {"created_at", "2026-01-15T11:59:59.999Z"}},
                                 {{"id", "epoch"}, {"created_at", "1970-01-01"}},
                                 {{"id", "before-epoch"}, {"created_at", "1969-12-31"}},
                                 {{"id", "huge"}, {"created_at", "99999999999-01-01"}},
                             })}});
    serve("sessions", {{"total", -1}, {"items", json::array()}});
    struct WindowCase {
        std::uint32_t days;
        std::vector<std::string> kept;
    };
    // A date that does not read (before the epoch, or beyond what fits in
    // milliseconds) keeps its row as undated.
    const std::vector<WindowCase> cases = {
        {0, {"now", "before-epoch", "huge"}},
        {1, {"now", "ms-before", "before-epoch", "huge"}},
        {20'468, {"now", "ms-before", "before-epoch", "huge"}},
        {20'469, {"now", "ms-before", "epoch", "before-epoch", "huge"}},
        {std::numeric_limits<std::uint32_t>::max(),
         {"now", "ms-before", "epoch", "before-epoch", "huge"}},
    };
    for (const auto& c : cases) {
        const json result = summary(c.days);
        std::vector<std::string> ids;
        for (const auto& row : result["activity"])
            ids.push_back(row["id"]);
        std::sort(ids.begin(), ids.end());
        auto kept = c.kept;
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(ids, kept) << c.days;
        EXPECT_EQ(result["undated_kept"], 2) << c.days;
        EXPECT_EQ(result["totals"], json::object()) << "a negative total is not a count";
    }
}

TEST_F(Summary, AFailedStreamIsNamedAndTheOtherStillListed) {
    fake.on("GET", "/sections/data/api/analysis/jobs", FakeReply::json(404, {}));
    serve("sessions", {{"total", 1}, {"items", json::array({{{"id", "s1"}}})}});
    json result = summary(30);
    EXPECT_EQ(result["unavailable"], (json{{"jobs", "Quarn no longer has /analysis/jobs."}}));
    EXPECT_EQ(result["returned"], 1);
    EXPECT_EQ(result["totals"], (json{{"sessions", 1}}));

    fake.on("GET", "/sections/data/api/analysis/sessions", FakeReply::json(401, {}));
    result = summary(30);
    EXPECT_EQ(result["unavailable"],
              (json{{"jobs", "Quarn no longer has /analysis/jobs."},
                    {"sessions", "Quarn refused that request for this sign-in."}}));
    EXPECT_EQ(result["activity"], json::array());
    EXPECT_EQ(result["returned"], 0);
    EXPECT_EQ(result["totals"], json::object());
    EXPECT_FALSE(result.contains("undated_kept"));
}

TEST_F(Summary, TheLimitIsClampedAndBothReadsRunTogether) {
    FakeReply slow = FakeReply::json(200, {{"total", 0}, {"items", json::array()}});
    slow.delay = 1500ms;
    fake.on("GET", "/sections/data/api/analysis/jobs", slow);
    fake.on("GET", "/sections/data/api/analysis/sessions", slow);
    for (const auto& [asked, sent] :
         std::vector<std::pair<std::uint32_t, std::string>>{{0, "1"}, {100, "100"}, {101, "100"}}) {
        fake.clear_requests();
        const auto started = std::chrono::steady_clock::now();
        const json result = summary(30, asked);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, 2800ms) << "the two reads were made one after the other";
        EXPECT_EQ(result["note"].get<std::string>().substr(0, 9 + sent.size()),
                  "Up to " + sent + " mo");
        for (const auto& request : fake.requests()) {
            EXPECT_EQ(request.target.substr(request.target.find('?')),
                      "?currentPage=1&pageSize=" + sent);
        }
        EXPECT_EQ(fake.requests().size(), 2u);
    }
}

// The web app's own answers read as a summary: its jobs and sessions are
// dated and attributed.
TEST_F(Summary, TheLocalWebAppAnswersInTheShapesRead) {
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const json result = workflows::activity_summary(config, token, 30, 50, now);
    ASSERT_EQ(result["returned"], 3) << result.dump();
    EXPECT_EQ(result["totals"], (json{{"jobs", 2}, {"sessions", 1}}));
    EXPECT_EQ(result["activity"][0]["id"], "job-2");
    EXPECT_EQ(result["activity"][0]["triggered_by"], web.user().name);
    EXPECT_EQ(result["activity"][1]["id"], "ses-1");
    EXPECT_EQ(result["activity"][1]["triggered_by"], web.user().name);
    EXPECT_EQ(result["activity"][2]["triggered_by"], web.user().email);
}

}  // namespace
}  // namespace korvane
