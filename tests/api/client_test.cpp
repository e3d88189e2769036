// The laboratory API commands against the local Quarn.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>
#include <variant>

#include "commands/api.h"
#include "paths.h"
#include "quarn_fake.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using commands::api::ExperimentDetails;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using testing::FakeReply;
using ::testing::Matcher;
using ::testing::Optional;
using testing::QuarnFake;
using ::testing::StartsWith;
using testing::TestHome;

namespace api = commands::api;

using OptText = std::optional<std::string>;

// The key app_with_key stores by default and that serve_laboratory expects in the header.
const std::string kKey = "qk_test_0123456789";
// The separator the hints put between the reader's message and the start of the body, as every
// unreadable case below expects.
const std::string kDash = " \xE2\x80\x94 body: ";
// Messages and hints as the user sees them; a hint is compared only where a case names one, and
// otherwise must be absent.
const std::string kRejected = "Invalid or expired API key. Check the key and try again.";
const std::string kRejectedHint = "A laboratory key can only be re-minted by a laboratory manager.";
const std::string kOutOfDate =
    "This version of the uploader is out of date and no longer matches the Quarn API. Install "
    "the latest uploader, then click Validate again.";
const std::string kOutOfDateHint = "Install a newer version of the uploader.";
// Reported for 5xx answers to the active-project request, with kind NotFound.
const std::string kNoActive =
    "The server could not determine an active project for this lab. Set an active project in "
    "the Korvane cockpit, then click Validate again.";
// Reported only for a 204 answer to the active-project request.
const std::string kPaused =
    "Uploads are paused for this lab. Resume the upload location in Quarn, then click Validate "
    "again.";
// Reported with no HTTP status when the connection is refused or a 2xx body is cut off.
const std::string kOffline = "Could not reach Quarn from this computer.";
const std::string kOfflineHint = "Check this machine's network connection.";
// A 403 with exactly this body is read as a route that no longer exists, giving kOutOfDate, while
// any other 403 body gives kRejected.
const std::string kMarkerBody = "{\"message\":\"Missing Authentication Token\"}";
// 129 arrays inside one another, one more than the reader takes.
const std::string kTooDeep = std::string(129, '[') + std::string(129, ']');
// Column 129 is where the reader meets the 129th '[', the one past its limit of 128 levels.
const std::string kDeepHint =
    "parse error at line 1, column 129: syntax error while parsing value - nesting deeper than "
    "128 levels; last read: '['";
// The quoted "prj-1" is 7 bytes, so the NUL that follows is byte 8; the reader fails there instead
// of ignoring what comes after the string.
const std::string kNulHint =
    "parse error at byte 8: syntax error while parsing value - invalid literal; last read: "
    "'<U+0000>'";

// One expected failure; hint defaults to a matcher for no hint, so a case that leaves it out also
// checks that none was given.
struct ExpectedError {
    ErrorKind kind;
    std::optional<std::uint16_t> status;
    std::string message;
    Matcher<const OptText&> hint = Eq(OptText{});
};

// retryable is not listed per case but derived from the expected kind, so each kind must carry the
// same retry flag everywhere.
void expect_error(const ToolError& actual, const ExpectedError& expected) {
    EXPECT_EQ(actual.kind, expected.kind) << actual.message;
    EXPECT_EQ(actual.retryable, is_retryable(expected.kind));
    EXPECT_EQ(actual.http_status, expected.status);
    EXPECT_EQ(actual.message, expected.message);
    EXPECT_THAT(actual.hint, expected.hint);
}

// Location points at /v0/elsewhere, which SetUp serves with a readable 200, so a client that
// followed the redirect would answer with a project instead of the expected error.
FakeReply redirect(int status) {
    FakeReply r = FakeReply::raw(status, "");
    r.headers = {{"Location", "/v0/elsewhere"}};
    return r;
}

// A session whose log directory lies in a private home, a local Quarn and a
// state that holds a key.
class LabApi : public ::testing::Test {
  protected:
    // paths::init gives the session a log directory in the private home, which log_messages reads.
    void SetUp() override {
        ASSERT_TRUE(paths::init(home.app_data()));
        config.api_origin = fake.origin();
        config.api_connect_timeout = std::chrono::seconds(10);
        config.api_total_timeout = std::chrono::seconds(30);
        // The redirect target; the tests check it is never requested.
        fake.on("GET", "/v0/elsewhere", FakeReply::raw(200, "\"redirected-project\""));
    }

    // Makes a fresh state from config each call, so changes a test makes to config beforehand are
    // used; pass nullopt for a state with no key.
    AppState app_with_key(const std::optional<std::string>& key = kKey) const {
        AppState app(config);
        app.lock()->api_key = key;
        return app;
    }

    // The messages of uploader.log, each checked for its "[seconds] " prefix.
    std::vector<std::string> log_messages() const {
        const auto dir = paths::log_dir();
        EXPECT_TRUE(dir.has_value());
        std::vector<std::string> messages;
        // No log file counts as no messages, which is what a case without a log line expects.
        if (!dir || !fs::exists(*dir / "uploader.log")) return messages;
        const std::string text = testing::read_file(*dir / "uploader.log");
        static const std::regex line(R"(\[(\d+)\] ([^\n]*)\n)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it) {
            messages.push_back((*it)[2]);
        }
        std::string joined;
        for (const auto& m : messages)
            joined += "[x] " + m + "\n";
        EXPECT_EQ(std::regex_replace(text, std::regex(R"(\[\d+\] )"), "[x] "), joined)
            << "every line has the form [seconds] message";
        return messages;
    }

    TestHome home;
    QuarnFake fake;
    AppConfig config;
};

// ---- get_active_experiment -----------------------------------------------------

struct ActiveCase {
    std::string name;
    FakeReply reply;
    // A string outcome, or nullopt for no active project, means success; an ExpectedError means
    // failure. log is the single line expected in uploader.log, or none.
    std::variant<OptText, ExpectedError> outcome;
    OptText log;
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ActiveCase& c, std::ostream* out) {
    *out << c.name;
}

class ActiveProject : public LabApi, public ::testing::WithParamInterface<ActiveCase> {};

TEST_P(ActiveProject, AnswersPerResponse) {
    const ActiveCase& c = GetParam();
    // Every case must cause exactly one request, as checked below, so no retry is made and no
    // redirect followed.
    fake.on("GET", "/v0/lab/upload-location", c.reply);
    const auto result = api::get_active_experiment(app_with_key());

    if (const auto* id = std::get_if<OptText>(&c.outcome)) {
        ASSERT_TRUE(result) << result.error().message;
        // *id may itself be nullopt, which is how "no active project" is told apart from a
        // failure.
        EXPECT_EQ(*result, *id);
    } else {
        ASSERT_FALSE(result) << "answered " << result->value_or("null");
        expect_error(result.error(), std::get<ExpectedError>(c.outcome));
    }
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v0/lab/upload-location");
    EXPECT_EQ(log_messages(),
              c.log ? std::vector<std::string>{*c.log} : std::vector<std::string>{});
}

// 199 'a's and then a two-byte character; the cases expect the cut snippet to end with the 199
// 'a's, so the character is dropped whole rather than split in half.
const std::string kLongBody = std::string(199, 'a') + "\xC3\xA9" + "tail";

// A 200 with a JSON string answers that id, and empty, blank, "" or null bodies answer no active
// project; a 2xx of another JSON type, as the 201 object, is unreadable. 204 means paused, 404
// means no active project without reading the body, 5xx gives kNoActive, and a cut-off body means
// offline. Only statuses outside 2xx other than 404 are logged, with the body trimmed, as in the
// 401 case.
INSTANTIATE_TEST_SUITE_P(
    Responses, ActiveProject,
    ::testing::Values(
        ActiveCase{"JsonString", FakeReply::raw(200, "\"prj-1\""), OptText{"prj-1"}, {}},
        ActiveCase{"JsonStringInWhiteSpace",
                   FakeReply::raw(200, " \r\n \"prj 2\"\t\n"),
                   OptText{"prj 2"},
                   {}},
        ActiveCase{"JsonStringWithEscapes",
                   FakeReply::raw(200, "\"a\\u00e9\\\"b\""),
                   OptText{"a\xC3\xA9\"b"},
                   {}},
        ActiveCase{"EmptyBody", FakeReply::raw(200, ""), OptText{}, {}},
        ActiveCase{"WhiteSpaceBody", FakeReply::raw(200, " \n\t "), OptText{}, {}},
        ActiveCase{"EmptyJsonString", FakeReply::raw(200, " \"\" "), OptText{}, {}},
        ActiveCase{"JsonNull", FakeReply::raw(200, "null\n"), OptText{}, {}},
        ActiveCase{
            "JsonNumber",
            FakeReply::raw(200, "42"),
            ExpectedError{ErrorKind::RouteGone, std::nullopt,
                          "Quarn sent something this app could not read (active project).",
                          Eq(OptText{"invalid type: number, expected a string" + kDash + "42"})},
            {}},
        ActiveCase{"JsonObjectFromAnother2xx",
                   FakeReply::raw(201, " {\"id\":\"x\"}"),
                   ExpectedError{ErrorKind::RouteGone, std::nullopt,
                                 "Quarn sent something this app could not read (active project).",
                                 Eq(OptText{"invalid type: object, expected a string" + kDash +
                                            " {\"id\":\"x\"}"})},
                   {}},
        ActiveCase{"NotJson",
                   FakeReply::raw(200, "<html>oops</html>"),
                   ExpectedError{ErrorKind::RouteGone, std::nullopt,
                                 "Quarn sent something this app could not read (active project).",
                                 Optional(AllOf(StartsWith("parse error"),
                                                EndsWith(kDash + "<html>oops</html>")))},
                   {}},
        ActiveCase{"JunkAfterANulByte",
                   FakeReply::raw(200, std::string("\"prj-1\"\0junk", 12)),
                   ExpectedError{ErrorKind::RouteGone, std::nullopt,
                                 "Quarn sent something this app could not read (active project).",
                                 Optional(StartsWith(kNulHint))},
                   {}},
        ActiveCase{"NestedPastTheLimit",
                   FakeReply::raw(200, kTooDeep),
                   ExpectedError{ErrorKind::RouteGone, std::nullopt,
                                 "Quarn sent something this app could not read (active project).",
                                 Optional(StartsWith(kDeepHint))},
                   {}},
        ActiveCase{"NotJsonLongBodyCutAtACharacter",
                   FakeReply::raw(200, kLongBody),
                   ExpectedError{ErrorKind::RouteGone, std::nullopt,
                                 "Quarn sent something this app could not read (active project).",
                                 Optional(EndsWith(kDash + std::string(199, 'a')))},
                   {}},
        ActiveCase{"Paused204",
                   FakeReply::raw(204, ""),
                   ExpectedError{ErrorKind::Paused, 204, kPaused},
                   {}},
        ActiveCase{"NoActiveProject404",
                   FakeReply::raw(404, "{\"message\":\"Not Found\"}"),
                   OptText{},
                   {}},
        ActiveCase{"NotFoundBodyNeverRead",
                   FakeReply::cut(404, std::string(1000, 'x'), 10),
                   OptText{},
                   {}},
        ActiveCase{"ServerError500", FakeReply::raw(500, "boom"),
                   ExpectedError{ErrorKind::NotFound, 500, kNoActive},
                   "get_active_experiment: HTTP 500"},
        ActiveCase{"Unavailable503", FakeReply::raw(503, "busy"),
                   ExpectedError{ErrorKind::NotFound, 503, kNoActive},
                   "get_active_experiment: HTTP 503"},
        ActiveCase{
            "Unauthorized401", FakeReply::raw(401, "  {\"message\":\"Unauthorized\"}\n"),
            ExpectedError{ErrorKind::KeyRejected, 401, kRejected, Eq(OptText{kRejectedHint})},
            "get_active_experiment: HTTP 401: {\"message\":\"Unauthorized\"}"},
        ActiveCase{
            "Forbidden403", FakeReply::raw(403, "{\"message\":\"Forbidden\"}"),
            ExpectedError{ErrorKind::KeyRejected, 403, kRejected, Eq(OptText{kRejectedHint})},
            "get_active_experiment: HTTP 403: {\"message\":\"Forbidden\"}"},
        ActiveCase{
            "Forbidden403Marker", FakeReply::raw(403, kMarkerBody),
            ExpectedError{ErrorKind::RouteGone, 403, kOutOfDate, Eq(OptText{kOutOfDateHint})},
            "get_active_experiment: HTTP 403: " + kMarkerBody},
        ActiveCase{"RateLimited429", FakeReply::raw(429, ""),
                   ExpectedError{ErrorKind::RateLimited, 429, "Quarn is rate-limiting this app."},
                   "get_active_experiment: HTTP 429: "},
        ActiveCase{
            "BadRequest400", FakeReply::raw(400, "bad"),
            ExpectedError{ErrorKind::RouteGone, 400, "Unexpected response from Quarn (400)."},
            "get_active_experiment: HTTP 400: bad"},
        ActiveCase{
            "Redirect302", redirect(302),
            ExpectedError{ErrorKind::RouteGone, 302, "Unexpected response from Quarn (302)."},
            "get_active_experiment: HTTP 302: "},
        ActiveCase{
            "LogSnippetCutAtACharacter", FakeReply::raw(401, kLongBody),
            ExpectedError{ErrorKind::KeyRejected, 401, kRejected, Eq(OptText{kRejectedHint})},
            "get_active_experiment: HTTP 401: " + std::string(199, 'a')},
        ActiveCase{
            "BodyCutOff",
            FakeReply::cut(200, "\"prj-123456\"", 4),
            ExpectedError{ErrorKind::Offline, std::nullopt, kOffline, Eq(OptText{kOfflineHint})},
            {}}),
    [](const auto& info) { return info.param.name; });

// ---- get_experiment_details ----------------------------------------------------

struct DetailsCase {
    std::string name;
    FakeReply reply;
    // A details value means success with exactly those fields; an ExpectedError means failure.
    std::variant<ExperimentDetails, ExpectedError> outcome;
    OptText log;
};

void PrintTo(const DetailsCase& c, std::ostream* out) {
    *out << c.name;
}

class ProjectDetails : public LabApi, public ::testing::WithParamInterface<DetailsCase> {};

TEST_P(ProjectDetails, AnswersPerResponse) {
    const DetailsCase& c = GetParam();
    // The route's "{id}" placeholder matches any id; the target check below confirms "prj-1" was
    // put into the path.
    fake.on("GET", "/v0/projects/{id}", c.reply);
    const auto result = api::get_experiment_details(app_with_key(), "prj-1");

    if (const auto* details = std::get_if<ExperimentDetails>(&c.outcome)) {
        ASSERT_TRUE(result) << result.error().message << " / " << result.error().hint.value_or("");
        EXPECT_EQ(*result, *details);
    } else {
        // to_json puts the unexpected details into the failure message.
        ASSERT_FALSE(result) << "answered " << result->to_json().dump();
        expect_error(result.error(), std::get<ExpectedError>(c.outcome));
    }
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v0/projects/prj-1");
    EXPECT_EQ(log_messages(),
              c.log ? std::vector<std::string>{*c.log} : std::vector<std::string>{});
}

const std::string kUnreadable = "Quarn sent something this app could not read (project details).";

// Every unreadable details answer is RouteGone with no status; only the hint differs per case.
ExpectedError unreadable(Matcher<const OptText&> hint) {
    return ExpectedError{ErrorKind::RouteGone, std::nullopt, kUnreadable, std::move(hint)};
}

// "<" and 198 'x's make 199 bytes before the two-byte character, the same cut as kLongBody, and
// the expected hint keeps those 199 bytes.
const std::string kLongDetails = "<" + std::string(198, 'x') + "\xC3\xA9" + "more";

// Unknown keys are ignored, even repeated or nested, but a known field given twice is refused;
// keys match case-sensitively and null fields stay empty. An array fills id, title and
// laboratoryCode in order, and more than three elements are refused. Trailing content, an empty
// body and a 204 are unreadable. Unlike the active-project request, 404 is NotFound, 500 is
// RouteGone and 503 is Offline here.
INSTANTIATE_TEST_SUITE_P(
    Responses, ProjectDetails,
    ::testing::Values(
        DetailsCase{
            "FullRecord",
            FakeReply::raw(200, R"({"id":"prj-1","title":"Cells","laboratoryCode":"LAB-7"})"),
            ExperimentDetails{"prj-1", "Cells", "LAB-7"},
            {}},
        DetailsCase{"TitleAndOtherKeys",
                    FakeReply::raw(200, R"( {"title":"Cells","count":5,"meta":{"id":1,"id":2}} )"),
                    ExperimentDetails{std::nullopt, "Cells", std::nullopt},
                    {}},
        DetailsCase{"EmptyObject", FakeReply::raw(200, "{}"), ExperimentDetails{}, {}},
        DetailsCase{"NullFields",
                    FakeReply::raw(200, R"({"id":null,"title":null,"laboratoryCode":null})"),
                    ExperimentDetails{},
                    {}},
        DetailsCase{"KeysAreCaseSensitive",
                    FakeReply::raw(200, R"({"ID":"a","Title":"b"})"),
                    ExperimentDetails{},
                    {}},
        DetailsCase{"OtherKeyTwice",
                    FakeReply::raw(200, R"({"x":1,"x":2,"id":"a"})"),
                    ExperimentDetails{"a", std::nullopt, std::nullopt},
                    {}},
        DetailsCase{"ArrayOfThree",
                    FakeReply::raw(200, R"(["prj-1","Cells","LAB-7"])"),
                    ExperimentDetails{"prj-1", "Cells", "LAB-7"},
                    {}},
        DetailsCase{"ShortArray",
                    FakeReply::raw(200, R"(["prj-1"])"),
                    ExperimentDetails{"prj-1", std::nullopt, std::nullopt},
                    {}},
        DetailsCase{"LongArray",
                    FakeReply::raw(200, R"(["a","b","c","d"])"),
                    unreadable(Eq(OptText{"invalid length 4, expected struct ExperimentDetails "
                                          "with at most 3 elements" +
                                          kDash + R"(["a","b","c","d"])"})),
                    {}},
        DetailsCase{"NumberTitle",
                    FakeReply::raw(200, R"({"title":5,"id":"a"})"),
                    unreadable(Eq(OptText{"invalid type: number, expected a string for field "
                                          "`title`" +
                                          kDash + R"({"title":5,"id":"a"})"})),
                    {}},
        DetailsCase{"JsonString",
                    FakeReply::raw(200, "\"prj-1\""),
                    unreadable(Eq(OptText{"invalid type: string, expected struct "
                                          "ExperimentDetails" +
                                          kDash + "\"prj-1\""})),
                    {}},
        DetailsCase{"FieldTwice",
                    FakeReply::raw(200, R"({"id":"a","title":"t","id":"b"})"),
                    unreadable(Eq(OptText{"duplicate field `id`" + kDash +
                                          R"({"id":"a","title":"t","id":"b"})"})),
                    {}},
        DetailsCase{"TrailingContent",
                    FakeReply::raw(200, R"({"id":"a"} {})"),
                    unreadable(Optional(StartsWith("parse error"))),
                    {}},
        DetailsCase{"ContentAfterANulByte",
                    FakeReply::raw(200, std::string("{\"id\":\"a\"}\0{}", 13)),
                    unreadable(Optional(StartsWith("parse error at byte 11"))),
                    {}},
        DetailsCase{"NestedPastTheLimit",
                    FakeReply::raw(200, kTooDeep),
                    unreadable(Optional(StartsWith(kDeepHint))),
                    {}},
        DetailsCase{"NotJson",
                    FakeReply::raw(200, "<html></html>"),
                    unreadable(Optional(EndsWith(kDash + "<html></html>"))),
                    {}},
        DetailsCase{
            "EmptyBody", FakeReply::raw(200, ""), unreadable(Optional(EndsWith(kDash))), {}},
        DetailsCase{"NoContent204",
                    FakeReply::raw(204, ""),
                    unreadable(Optional(StartsWith("parse error"))),
                    {}},
        DetailsCase{"HintBodyCutAtACharacter",
                    FakeReply::raw(200, kLongDetails),
                    unreadable(Optional(EndsWith(kDash + "<" + std::string(198, 'x')))),
                    {}},
        DetailsCase{"NotFound404", FakeReply::raw(404, "{\"message\":\"Not Found\"}"),
                    ExpectedError{ErrorKind::NotFound, 404, "Quarn has no record of that."},
                    "get_experiment_details: HTTP 404: {\"message\":\"Not Found\"}"},
        DetailsCase{"ServerError500", FakeReply::raw(500, " boom "),
                    ExpectedError{ErrorKind::RouteGone, 500, "Quarn returned an error (500)."},
                    "get_experiment_details: HTTP 500: boom"},
        DetailsCase{"Unavailable503", FakeReply::raw(503, ""),
                    ExpectedError{ErrorKind::Offline, 503, "Quarn is temporarily unavailable."},
                    "get_experiment_details: HTTP 503: "},
        DetailsCase{"RateLimited429", FakeReply::raw(429, "slow down"),
                    ExpectedError{ErrorKind::RateLimited, 429, "Quarn is rate-limiting this app."},
                    "get_experiment_details: HTTP 429: slow down"},
        DetailsCase{
            "Unauthorized401", FakeReply::raw(401, "{\"message\":\"Unauthorized\"}"),
            ExpectedError{ErrorKind::KeyRejected, 401, kRejected, Eq(OptText{kRejectedHint})},
            "get_experiment_details: HTTP 401: {\"message\":\"Unauthorized\"}"},
        DetailsCase{
            "Forbidden403", FakeReply::raw(403, "denied"),
            ExpectedError{ErrorKind::KeyRejected, 403, kRejected, Eq(OptText{kRejectedHint})},
            "get_experiment_details: HTTP 403: denied"},
        DetailsCase{
            "Forbidden403Marker", FakeReply::raw(403, kMarkerBody),
            ExpectedError{ErrorKind::RouteGone, 403, kOutOfDate, Eq(OptText{kOutOfDateHint})},
            "get_experiment_details: HTTP 403: " + kMarkerBody},
        DetailsCase{
            "Redirect301", redirect(301),
            ExpectedError{ErrorKind::RouteGone, 301, "Unexpected response from Quarn (301)."},
            "get_experiment_details: HTTP 301: "},
        DetailsCase{
            "BodyCutOff",
            FakeReply::cut(200, R"({"id":"prj-1","title":"Cells"})", 9),
            ExpectedError{ErrorKind::Offline, std::nullopt, kOffline, Eq(OptText{kOfflineHint})},
            {}}),
    [](const auto& info) { return info.param.name; });

// to_json writes all three keys in this order, with null for each empty one.
TEST(ExperimentDetailsJson, KeepsThePlatformNamesInOrder) {
    EXPECT_EQ((ExperimentDetails{"p", std::nullopt, "L"}).to_json().dump(),
              R"({"id":"p","title":null,"laboratoryCode":"L"})");
    EXPECT_EQ(ExperimentDetails{}.to_json().dump(),
              R"({"id":null,"title":null,"laboratoryCode":null})");
}

// ---- What is sent --------------------------------------------------------------

struct TargetCase {
    std::string name;
    std::string id;
    std::string target;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.name;
}

class ProjectTarget : public LabApi, public ::testing::WithParamInterface<TargetCase> {};

// The fake answers with the id it received as its path parameter, so equal ids show the encoded
// target decodes back to one whole segment.
TEST_P(ProjectTarget, KeepsTheIdOneSegment) {
    fake.on("GET", "/v0/projects/{id}", [](const testing::FakeRequest& request) {
        return FakeReply::json(200, {{"id", request.params.at("id")}});
    });
    const auto result = api::get_experiment_details(app_with_key(), GetParam().id);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->id, GetParam().id);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, GetParam().target);
}

// A space and '/' are escaped so the id stays one segment; letters, digits, "-._~" and ':' are
// kept; "..." is not a dot segment and passes as is; each byte of the two-byte character and '?',
// '#', '%' become escapes with upper-case hex.
INSTANTIATE_TEST_SUITE_P(
    Ids, ProjectTarget,
    ::testing::Values(TargetCase{"SpaceAndSlash", "a b/c", "/v0/projects/a%20b%2Fc"},
                      TargetCase{"Unreserved", "Ab9-._~:x", "/v0/projects/Ab9-._~:x"},
                      TargetCase{"DotsWithinAnId", "...", "/v0/projects/..."},
                      TargetCase{"QueryFragmentPercentAndTwoByteCharacter", "\xC3\xA9?#%",
                                 "/v0/projects/%C3%A9%3F%23%25"}),
    [](const auto& info) { return info.param.name; });

TEST(EncodePathSegment, EmptyStaysEmpty) {
    EXPECT_EQ(api::encode_path_segment(""), "");
    // A control byte, 0x7F and 0xFF each become their own %XX escape.
    EXPECT_EQ(api::encode_path_segment("\x01\x7F\xFF"), "%01%7F%FF");
}

TEST_F(LabApi, SendsTheKeyAsTheOneAuthorizationHeader) {
    // A tab and non-ASCII letters pass the request check.
    const std::string key = "qk\tlive-\xC3\xA9t\xC3\xA9";
    testing::serve_laboratory(fake, {.key = key,
                                     .active_project = "prj-1",
                                     .paused = false,
                                     .projects = {{"prj-1", {{"id", "prj-1"}}}}});
    const AppState app = app_with_key(key);
    EXPECT_EQ(api::get_active_experiment(app).value_or("failed"), "prj-1");
    EXPECT_TRUE(api::get_experiment_details(app, "prj-1"));
    // Each of the two requests carries exactly one Authorization header, "Bearer " plus the key as
    // given, and no body.
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request.header_count("Authorization"), 1u) << request.target;
        EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
        EXPECT_EQ(request.body, "");
    }
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(LabApi, NoKeyMeansNoRequest) {
    const AppState app = app_with_key(std::nullopt);
    // With no key both commands fail before any request and write no log line.
    const ExpectedError no_key{
        ErrorKind::NoApiKey, std::nullopt, "No API key is stored.",
        Eq(OptText{"Paste a laboratory API key in the Configuration panel."})};
    auto active = api::get_active_experiment(app);
    ASSERT_FALSE(active);
    expect_error(active.error(), no_key);
    auto details = api::get_experiment_details(app, "prj-1");
    ASSERT_FALSE(details);
    expect_error(details.error(), no_key);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(LabApi, KeyWithAControlByteMeansNoRequest) {
    const ExpectedError rejected{ErrorKind::KeyRejected, std::nullopt,
                                 "That API key contains characters it cannot contain.",
                                 Eq(OptText{"Re-copy the key from the Korvane cockpit."})};
    // The NUL key needs the explicit length 4, since built from the literal alone it would stop at
    // the NUL. Newline, CR, DEL and NUL each stop both calls before any request is sent.
    for (const std::string& key :
         std::vector<std::string>{"qk\nInjected: 1", "qk\x7F", "qk\r", std::string("qk\0x", 4)}) {
        const AppState app = app_with_key(key);
        auto active = api::get_active_experiment(app);
        ASSERT_FALSE(active);
        expect_error(active.error(), rejected);
        auto details = api::get_experiment_details(app, "prj-1");
        ASSERT_FALSE(details);
        expect_error(details.error(), rejected);
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LabApi, DotAndEmptyIdsAreRefusedBeforeAnyRequest) {
    const AppState app = app_with_key();
    // An empty id, "." and ".." are refused before any request, with no status and as not
    // retryable; "." and ".." are dot segments in a URL path.
    for (const std::string id : {"", ".", ".."}) {
        auto details = api::get_experiment_details(app, id);
        ASSERT_FALSE(details) << id;
        EXPECT_THAT(details.error().message, EndsWith("No request was made.")) << id;
        EXPECT_EQ(details.error().http_status, std::nullopt);
        EXPECT_FALSE(details.error().retryable);
    }
    EXPECT_TRUE(fake.requests().empty());
}

// 307 and 308 are not followed either: nothing reaches /v0/elsewhere and only the two original
// requests are made.
TEST_F(LabApi, RedirectIsAnsweredAsUnexpectedAndNotFollowed) {
    fake.on("GET", "/v0/lab/upload-location", redirect(307));
    fake.on("GET", "/v0/projects/{id}", redirect(308));
    const AppState app = app_with_key();
    auto active = api::get_active_experiment(app);
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message, "Unexpected response from Quarn (307).");
    auto details = api::get_experiment_details(app, "prj-1");
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().message, "Unexpected response from Quarn (308).");
    EXPECT_TRUE(fake.requests_to("/v0/elsewhere").empty());
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(LabApi, LogLineCarriesTheTimeInSeconds) {
    fake.on("GET", "/v0/projects/{id}", FakeReply::raw(401, "nope"));
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_FALSE(api::get_experiment_details(app_with_key(), "prj-1"));
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string text = testing::read_file(*paths::log_dir() / "uploader.log");
    std::smatch match;
    // regex_match must cover the whole file, so this also checks that the failure wrote exactly
    // one line.
    ASSERT_TRUE(std::regex_match(
        text, match, std::regex(R"(\[(\d+)\] get_experiment_details: HTTP 401: nope\n)")))
        << text;
    // The logged seconds must lie between the clock readings taken before and after the call, in
    // whole seconds since the epoch.
    const long long seconds = std::stoll(match[1]);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

// ---- Transport failures --------------------------------------------------------

TEST_F(LabApi, SlowAnswerIsATimeOut) {
    // The total timeout is cut to 150 ms; one route answers after 20 seconds and the other never,
    // and both must end as Timeout.
    config.api_total_timeout = std::chrono::milliseconds(150);
    FakeReply slow = FakeReply::raw(200, "\"prj-1\"");
    slow.delay = std::chrono::seconds(20);
    fake.on("GET", "/v0/lab/upload-location", slow);
    FakeReply silent;
    silent.no_answer = true;
    fake.on("GET", "/v0/projects/{id}", silent);

    const AppState app = app_with_key();
    const ExpectedError timeout{ErrorKind::Timeout, std::nullopt, "Quarn did not answer in time."};
    const auto start = std::chrono::steady_clock::now();
    auto active = api::get_active_experiment(app);
    ASSERT_FALSE(active);
    expect_error(active.error(), timeout);
    auto details = api::get_experiment_details(app, "prj-1");
    ASSERT_FALSE(details);
    expect_error(details.error(), timeout);
    // Well under the 20-second delay, so the call gave up on its own timeout rather than waiting
    // for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A timeout has no HTTP status and writes no log line.
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(LabApi, RefusedConnectionIsOffline) {
    // A bound socket that does not listen refuses connections, and keeps the
    // port from being taken meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The value-initialized address has port 0, so bind takes a free port, which getsockname then
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    config.api_origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const AppState app = app_with_key();
    const ExpectedError offline{ErrorKind::Offline, std::nullopt, kOffline,
                                Eq(OptText{kOfflineHint})};
    auto active = api::get_active_experiment(app);
    ASSERT_FALSE(active);
    expect_error(active.error(), offline);
    auto details = api::get_experiment_details(app, "prj-1");
    ASSERT_FALSE(details);
    expect_error(details.error(), offline);
    ::close(fd);
}

TEST_F(LabApi, ConcurrentCallsEachUseTheirOwnClient) {
    testing::serve_laboratory(fake, {.key = kKey,
                                     .active_project = "prj-1",
                                     .paused = false,
                                     .projects = {{"prj-1", {{"title", "Cells"}}}}});
    const AppState app = app_with_key();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Six threads each make both calls on the same state, so 6 good answers and 12 requests mean
    // no call failed, was shared or was repeated.
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            auto id = api::get_active_experiment(app);
            // A failed or empty active-project answer leaves this thread uncounted.
            if (!id || !*id) return;
            auto details = api::get_experiment_details(app, **id);
            if (details && details->title == "Cells") ++good;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good, 6);
    EXPECT_EQ(fake.requests().size(), 12u);
}

// Without a log directory the commands answer the same and log nothing.
TEST(LabApiWithoutSession, AnswersTheSameWithoutLogging) {
    // paths::init is not called here; the test expects log_dir to report none and no logs
    // directory to appear under the home.
    TestHome home;
    QuarnFake fake;
    fake.on("GET", "/v0/lab/upload-location", FakeReply::raw(401, "nope"));
    AppConfig config;
    config.api_origin = fake.origin();
    AppState app(config);
    app.lock()->api_key = kKey;
    auto active = api::get_active_experiment(app);
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().kind, ErrorKind::KeyRejected);
    EXPECT_EQ(paths::log_dir(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.quarn() / "logs"));
}

}  // namespace
}  // namespace korvane
