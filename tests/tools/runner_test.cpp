// The tool runner and the consent flow in process: a session's server object
// with a host whose sign-in window is played against the local Quarn's web
// app, and the local Quarn's laboratory API behind the named-route tools.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/agent.h"
#include "encoding.h"
#include "mcp/audit.h"
#include "mcp/pending.h"
#include "mcp/server.h"
#include "mcp/signin.h"
#include "mcp/tools.h"
#include "quarn_fake.h"
#include "support/fake_host.h"
#include "support/signin_page.h"
#include "support/test_support.h"
#include "web_app.h"

namespace korvane::mcp {
namespace {

using nlohmann::json;
using testing::base64url_encode;
using testing::FakeReply;
using testing::QuarnFake;
using namespace std::chrono_literals;

// A laboratory key issued for facility RVEU, laboratory LAB-DEMO.
const std::string kKey =
    "eyJhbGciOiJIUzI1NiJ9." +
    base64url_encode(R"({"facilityCode":"RVEU","laboratoryCode":"LAB-DEMO"})") + ".c2ln";
// A key that names no laboratory.
const std::string kUnpinnedKey =
    "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(R"({"sub":"x"})") + ".c2ln";

// Both origins point at the one fake, so API calls and the sign-in page's requests land on the
// same recorder. The short waits keep the tests fast. The 1 s approval wait is why the timeout
// texts below read "within 1 seconds". The 2 s answer wait bounds each NoAnswer token attempt.
AppConfig config_for(const QuarnFake& fake) {
    AppConfig config;
    config.api_origin = fake.origin();
    config.web_origin = fake.origin();
    config.sign_in.answer_wait = 2s;
    config.approval_wait = 1s;
    return config;
}

// Members are built in declaration order, so config_ must stay above app_ and host_, which are
// built from it. web_ and page_ need fake_ and host_ first, and server_ takes host_, the home's
// app data, state_ and app_.
class Runner : public ::testing::Test {
  protected:
    // Seeds three projects for the named-route test. 00042 carries "lab-demo" in lower case while
    // kKey names "LAB-DEMO", and that project is still read successfully. 00043 belongs to another
    // laboratory, and 00044 has no laboratoryCode at all.
    Runner() {
        testing::Laboratory lab;
        lab.projects["RVEU:2026:00042"] = {
            {"id", "RVEU:2026:00042"}, {"title", "Ours"}, {"laboratoryCode", "lab-demo"}};
        lab.projects["RVEU:2026:00043"] = {
            {"id", "RVEU:2026:00043"}, {"title", "Theirs"}, {"laboratoryCode", "LAB-OTHER"}};
        lab.projects["RVEU:2026:00044"] = {{"id", "RVEU:2026:00044"}, {"title", "Unsaid"}};
        testing::serve_laboratory(fake_, std::move(lab));
    }

    // Writes the stored laboratory key under the app lock; passing std::nullopt removes any key.
    void store_key(std::optional<std::string> key) { app_.lock()->api_key = std::move(key); }

    // Signs in through the page and records it as the watcher does.
    void sign_in() {
        // An ASSERT failing in this void helper returns only from the helper. The calling test
        // keeps running, and its next checks then fail on their own.
        ASSERT_TRUE(signin::open(host_));
        ASSERT_TRUE(page_.sign_in(web_.user().email, web_.user().password));
        // Fetches the token through the page that was just signed in, then records its claims into
        // state_. This is what clears the expired mark in the tests below.
        auto token = server_.internal_token();
        ASSERT_TRUE(token) << token.error();
        signin::record_sign_in(state_, token->claims);
    }

    // Filters the fake's recorded requests by path prefix, but reports method and full target,
    // query included. The tests can therefore compare the exact query string that was sent, or
    // count requests under "/sections" or "/v0".
    std::vector<std::string> targets_under(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& request : fake_.requests()) {
            if (request.path.starts_with(prefix))
                out.push_back(request.method + " " + request.target);
        }
        return out;
    }

    // Reads the sign-in-expired flag from the shared snapshot under its lock.
    bool expired() const { return state_.lock()->snapshot.sign_in_expired; }

    // The audit file holds one JSON object per line. json::parse throws on a malformed line, which
    // fails the test instead of skipping the line.
    std::vector<json> audit_lines() const {
        std::vector<json> out;
        std::istringstream lines(testing::read_file(audit::audit_path(home_.app_data())));
        for (std::string line; std::getline(lines, line);)
            out.push_back(json::parse(line));
        return out;
    }

    testing::TestHome home_;
    QuarnFake fake_;
    testing::WebApp web_{fake_};
    AppConfig config_ = config_for(fake_);
    AppState app_{config_};
    testing::FakeHost host_{testing::test_app_context(config_)};
    testing::SignInPage page_{host_, fake_.origin()};
    McpState state_;
    KorvaneServer server_{&host_, home_.app_data(), state_, app_};
};

// The object's keys come out sorted: {"b",2},{"a",true} gives a then b. Numbers and booleans
// become their JSON text, so 2.0 gives "2.0" and -3 gives "-3". Strings pass through unescaped ("a
// b&c"). Null, arrays and objects are dropped, and any query that is not an object yields no
// pairs.
TEST(QueryPairs, ScalarsInKeyOrderAsJsonTextOthersDropped) {
    const struct {
        json query;
        internal::QueryPairs pairs;
    } cases[] = {
        {{{"b", 2}, {"a", true}, {"c", nullptr}, {"d", json::array({1})}},
         {{"a", "true"}, {"b", "2"}}},
        {{{"f", 2.0}, {"g", -3}, {"h", 0.5}, {"i", false}, {"o", json::object()}},
         {{"f", "2.0"}, {"g", "-3"}, {"h", "0.5"}, {"i", "false"}}},
        {{{"s", "a b&c"}}, {{"s", "a b&c"}}},
        {json::array({1, 2}), {}},
        {json("a=1"), {}},
        {json(), {}},
    };
    // The query is streamed on failure so the failing case can be seen.
    for (const auto& c : cases)
        EXPECT_EQ(query_pairs(c.query), c.pairs) << c.query;
}

// Sign-in comes first because the proxied requests need a token. clear_requests then drops the
// sign-in traffic, so targets_under sees only the tool's own requests.
TEST_F(Runner, ProxiedReadsAreGetsWithTheQueryInKeyOrderAndThePathAsWritten) {
    sign_in();
    fake_.clear_requests();
    // The method is matched without regard to case, so all three spellings send the same GET.
    for (const char* method : {"GET", "get", "Get"}) {
        auto value = server_.run(
            "quarn_request",
            {{"method", method}, {"path", "/analysis/jobs"}, {"query", {{"b", 2}, {"a", true}}}});
        EXPECT_TRUE(value) << method << ": " << value.error();
    }
    // No method: a GET.
    EXPECT_TRUE(server_.run("quarn_request", {{"path", "/users/current"}}));
    // The same route with a trailing "/" is sent as written (the local Quarn
    // has nothing there).
    auto value = server_.run("quarn_request", {{"path", "/users/current/"}});
    // The trailing-slash path is not refused. It reaches the fake, whose 404 comes back as
    // http_status.
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().http_status, 404);
    // Each path is sent under /sections/data/api, with the query sorted into a=true&b=2 whatever
    // order the arguments used.
    EXPECT_EQ(targets_under("/sections"), (std::vector<std::string>{
                                              "GET /sections/data/api/analysis/jobs?a=true&b=2",
                                              "GET /sections/data/api/analysis/jobs?a=true&b=2",
                                              "GET /sections/data/api/analysis/jobs?a=true&b=2",
                                              "GET /sections/data/api/users/current",
                                              "GET /sections/data/api/users/current/",
                                          }));

    // "post" is reported in upper case. A non-string method and path leave the path empty, hence
    // the message starting with a space. Every case here is refused with NotAllowed before any
    // request is made.
    const struct {
        json args;
        std::string message;
    } refused[] = {
        {{{"method", "post"}, {"path", "/analysis/jobs"}},
         "POST /analysis/jobs would change Quarn, and this version can only read."},
        {{{"method", "HEAD"}, {"path", "/users/current"}},
         "HEAD is not allowed on /users/current."},
        {{{"path", "/projects/%2F..%2Fadmin"}}, "/projects/%2F..%2Fadmin is not a plain path."},
        {{{"path", "/nowhere"}}, "/nowhere is not a route this uploader knows."},
        {{{"method", 7}, {"path", 7}}, " is not a plain path."},
    };
    fake_.clear_requests();
    for (const auto& c : refused) {
        auto value = server_.run("quarn_request", c.args);
        ASSERT_FALSE(value) << c.args;
        EXPECT_EQ(value.error().message, c.message);
        EXPECT_EQ(value.error().kind, ErrorKind::NotAllowed);
    }
    EXPECT_TRUE(targets_under("/sections").empty()) << "nothing refused was sent";
}

// Only a non-negative integer sets days; -1, 7.5, "7", a missing key or null all fall back to 30.
// 2^32 + 7 comes back as 7, so the value is cut to 32 bits: 4294967303 mod 4294967296 = 7. The
// count returned is 3 in every case.
TEST_F(Runner, TheActivitySummaryReadsDaysOnlyFromANonNegativeInteger) {
    sign_in();
    const struct {
        json args;
        std::uint32_t days;
    } cases[] = {
        {{{"days", 7}}, 7},
        {{{"days", -1}}, 30},
        {{{"days", 7.5}}, 30},
        {{{"days", "7"}}, 30},
        {json::object(), 30},
        {json(), 30},
        {{{"days", (std::uint64_t{1} << 32) + 7}}, 7},
    };
    for (const auto& c : cases) {
        auto value = server_.run("quarn_activity_summary", c.args);
        ASSERT_TRUE(value) << c.args << ": " << value.error();
        EXPECT_EQ((*value)["window_days"], c.days) << c.args;
        EXPECT_EQ((*value)["returned"], 3) << *value;
    }
}

// The mark is set or cleared only when a token attempt gets a definite answer. A timeout leaves it
// untouched.
TEST_F(Runner, TheSignInMarkFollowsEachAttemptToGetAToken) {
    // No sign-in window: a failure that marks the sign-in expired.
    auto value = server_.run("quarn_whoami", json::object());
    // No window is open at this point, so no token can be fetched. The error is AuthExpired,
    // carries the sign-in hint and has no HTTP status.
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, ErrorKind::AuthExpired);
    EXPECT_EQ(value.error().message,
              "Not signed in to Quarn (The Quarn sign-in window is not open.).");
    EXPECT_EQ(value.error().hint, std::string(tools::kSignInStep));
    EXPECT_FALSE(value.error().http_status);
    EXPECT_TRUE(expired());

    sign_in();
    EXPECT_FALSE(expired()) << "a token that works again clears the mark";
    value = server_.run("quarn_whoami", json::object());
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->dump(), R"({"email":"ada.lovelace@lab.example","technical_user":false})");

    // The page does not answer in time: the mark stays as it was, either way.
    web_.plan_tokens([](bool) {
        testing::TokenPlan plan;
        plan.kind = testing::TokenPlan::Kind::NoAnswer;
        return plan;
    });
    // Each prior value is forced in turn, showing that a timeout neither sets nor clears the mark.
    for (const bool before : {false, true}) {
        state_.lock()->snapshot.sign_in_expired = before;
        value = server_.run("quarn_activity_summary", json::object());
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, "Not signed in to Quarn (Quarn did not answer in time.).");
        EXPECT_EQ(expired(), before);
    }

    // The web app's session ended: whatever is asked, the sign-in error comes
    // first, and nothing reaches the internal API.
    web_.plan_tokens({});
    page_.sign_out();
    fake_.clear_requests();
    // This DELETE on a path with a space would be refused on its arguments. The sign-in error
    // still wins, because the token is sought before the arguments are checked.
    value = server_.run("quarn_request", {{"method", "DELETE"}, {"path", "/a b"}});
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, "Not signed in to Quarn (Nobody is signed in to Quarn.).");
    EXPECT_TRUE(expired());
    EXPECT_TRUE(targets_under("/sections").empty());

    // A server built with a null host cannot open a sign-in window. It fails with Internal and no
    // hint rather than AuthExpired.
    KorvaneServer headless(nullptr, home_.app_data(), state_, app_);
    value = headless.run("quarn_request", {{"path", "/users/current"}});
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, ErrorKind::Internal);
    EXPECT_EQ(value.error().message, "No window is available to obtain a Quarn session.");
    EXPECT_FALSE(value.error().hint);
}

// sent says whether exactly one request reached /v0. The order of checks follows from the table:
// the id comes first, then whether a key is stored, then whether it names a laboratory, then
// facility and id shape. Only an id that passes all of these is fetched, and the project's
// laboratory is judged from the response.
TEST_F(Runner, NamedRoutesAreReadWithThePinnedKeyOrRefusedBeforeSending) {
    const std::string rule =
        "The uploader only acts on projects in its own laboratory. This is a limit of the app, "
        "not a permission problem in Quarn.";
    const struct {
        std::optional<std::string> key;
        std::string tool;
        json args;
        ErrorKind kind;
        std::string message;
        std::optional<std::string> hint;
        bool sent;
    } refused[] = {
        // The id is asked for before the key is looked at.
        {std::nullopt, "quarn_get_project", json::object(), ErrorKind::NotFound,
         "quarn_get_project needs a project_id.",
         "Pass the public id, for example RVEU:2026:00042.", false},
        {kKey,
         "quarn_get_project",
         {{"project_id", 42}},
         ErrorKind::NotFound,
         "quarn_get_project needs a project_id.",
         "Pass the public id, for example RVEU:2026:00042.",
         false},
        {std::nullopt, "quarn_get_lab_status", json::object(), ErrorKind::NoApiKey,
         "quarn_get_lab_status needs the laboratory API key, and none is stored in the uploader. "
         "The other quarn_ tools do not need it.",
         "A lab manager or owner copies the laboratory API key from the Korvane cockpit "
         "(Laboratories). The user pastes it into the uploader's main window, Configuration "
         "panel, API key, and presses Validate. Then call again; no reconnect is needed.",
         false},
        {kUnpinnedKey, "quarn_get_lab_status", json::object(), ErrorKind::NotAllowed,
         "This laboratory key does not say which laboratory it belongs to, so the uploader will "
         "not use it to reach Quarn.",
         "Ask the user to re-copy the key from the Korvane cockpit (Laboratories) and validate it "
         "again in the uploader's Configuration panel.",
         false},
        {kKey,
         "quarn_get_project",
         {{"project_id", "ABCD:2026:7"}},
         ErrorKind::NotAllowed,
         "Project 'ABCD:2026:7' is outside this laboratory's facility (RVEU). Nothing was sent to "
         "Quarn.",
         rule,
         false},
        // Any named-route tool that carries an id has it checked.
        {kKey,
         "quarn_get_lab_status",
         {{"project_id", "RVEU:2026"}},
         ErrorKind::NotAllowed,
         "'RVEU:2026' is not a project id. They look like RVEU:2026:00042.",
         rule,
         false},
        // Ids that a server decoding or normalising before it routes reads as
        // more than one segment: the project path would lead elsewhere.
        {kKey,
         "quarn_get_project",
         {{"project_id", "RVEU:2026:00042/../../lab/status"}},
         ErrorKind::NotAllowed,
         "'RVEU:2026:00042/../../lab/status' is not a project id. They look like "
         "RVEU:2026:00042.",
         rule,
         false},
        {kKey,
         "quarn_get_project",
         {{"project_id", "RVEU:2026:00042%2F..%2F..%2Flab%2Fstatus"}},
         ErrorKind::NotAllowed,
         "'RVEU:2026:00042%2F..%2F..%2Flab%2Fstatus' is not a project id. They look like "
         "RVEU:2026:00042.",
         rule,
         false},
        {kKey,
         "quarn_get_project",
         {{"project_id", "RVEU:2026:00042;x"}},
         ErrorKind::NotAllowed,
         "'RVEU:2026:00042;x' is not a project id. They look like RVEU:2026:00042.",
         rule,
         false},
        {kKey,
         "quarn_get_project",
         {{"project_id", "RVEU:2026:00042\xEF\xBC\x8F..\xEF\xBC\x8F..\xEF\xBC\x8Flab"}},
         ErrorKind::NotAllowed,
         "'RVEU:2026:00042\xEF\xBC\x8F..\xEF\xBC\x8F..\xEF\xBC\x8Flab' is not a project id. "
         "They look like RVEU:2026:00042.",
         rule,
         false},
        {kKey,
         "quarn_get_project",
         {{"project_id", "RVEU:2026:00043"}},
         ErrorKind::NotAllowed,
         "That project belongs to a different laboratory. Nothing was changed.",
         rule,
         true},
        {kKey,
         "quarn_get_project",
         {{"project_id", "RVEU:2026:00044"}},
         ErrorKind::NotAllowed,
         "Quarn did not say which laboratory that project belongs to, so it was not used. Nothing "
         "was changed.",
         rule,
         true},
        {kKey,
         "quarn_get_project",
         {{"project_id", "rveu:2026:404"}},
         ErrorKind::NotFound,
         "Quarn has no record of that.",
         std::nullopt,
         true},
    };
    // Each case sets its own key and clears the recorder, so the /v0 count covers that call alone.
    // The `<< *value` after ASSERT_FALSE is evaluated only when the call wrongly succeeded, so a
    // value is there to print.
    for (const auto& c : refused) {
        store_key(c.key);
        fake_.clear_requests();
        auto value = server_.run(c.tool, c.args);
        ASSERT_FALSE(value) << c.tool << " " << c.args << ": " << *value;
        EXPECT_EQ(value.error().kind, c.kind) << c.message;
        EXPECT_EQ(value.error().message, c.message);
        EXPECT_EQ(value.error().hint, c.hint) << c.message;
        EXPECT_EQ(targets_under("/v0").size(), c.sent ? 1u : 0u) << c.message;
    }
    // "lab-demo" in the reply matches the key's "LAB-DEMO", so the laboratory comparison ignores
    // case. "rveu:2026:404" above also passed the facility check and was sent.
    store_key(kKey);
    fake_.clear_requests();
    auto value = server_.run("quarn_get_project", {{"project_id", "RVEU:2026:00042"}});
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->dump(),
              R"({"id":"RVEU:2026:00042","laboratoryCode":"lab-demo","title":"Ours"})");
    value = server_.run("quarn_get_lab_status", json::object());
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["uploads"], "active");
    // The id goes into the path as given, colons unescaped, and the lab status read follows under
    // /v0.
    EXPECT_EQ(targets_under("/v0"),
              (std::vector<std::string>{"GET /v0/projects/RVEU:2026:00042", "GET /v0/lab/status"}));

    // An empty or blank body of a success is null.
    for (const char* body : {"", " \n\t "}) {
        fake_.on("GET", "/v0/lab/status", FakeReply::text(200, body));
        value = server_.run("quarn_get_lab_status", json::object());
        ASSERT_TRUE(value) << value.error();
        EXPECT_TRUE(value->is_null()) << *value;
    }
    // The fake's route is overridden with a 404. The status is kept on the error and mapped to
    // NotFound.
    fake_.on("GET", "/v0/lab/status", FakeReply::json(404, {{"message", "Not Found"}}));
    value = server_.run("quarn_get_lab_status", json::object());
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().http_status, 404);
    EXPECT_EQ(value.error().kind, ErrorKind::NotFound);
}

// Route search is answered from the tool's own route list. The query is trimmed and matched
// without case, and nlohmann's sorted object keys give the exact dump below.
TEST_F(Runner, RouteSearchSendsNothingAndWritesItsHitsWithSortedKeys) {
    fake_.clear_requests();
    auto value = server_.run("quarn_find_routes", {{"query", " USERS/CURRENT "}});
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(
        value->dump(),
        R"([{"capability":"orientation","methods":["GET"],"path":"/users/current","verified":true}])");
    // A numeric query is not rejected; it lists 40 routes, and the empty request log proves
    // nothing was sent.
    value = server_.run("quarn_find_routes", {{"query", 5}});
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 40u) << "a query that is not text lists the first routes";
    EXPECT_TRUE(fake_.requests().empty());
}

// begin_call only decides whether the answer can be given at once or is left as a Deferred step.
// The unknown tool, the refused calls, and the read-only GET of /share-links come back at once.
// The same GET waits in read-write mode, and so do the reads that reach the server.
TEST_F(Runner, ACallThatCannotWaitIsAnsweredAtOnceAndOnlyOneThatMayIsLeftForLater) {
    const struct {
        const char* tool;
        json args;
        AccessMode mode;
        // Whether the answer is left as a step that may wait.
        bool deferred;
    } cases[] = {
        {"local_get_uploader_status", json::object(), AccessMode::ReadOnly, false},
        {"quarn_find_routes", {{"query", "users"}}, AccessMode::ReadOnly, false},
        {"no_such_tool", json::object(), AccessMode::ReadOnly, false},
        // Refused by its arguments, or by consent in read-only mode.
        {"quarn_request",
         {{"method", "DELETE"}, {"path", "/share-links"}},
         AccessMode::ReadOnly,
         false},
        {"quarn_request", {{"path", "/share-links"}}, AccessMode::ReadOnly, false},
        // A read that reaches Quarn, and a call the user must confirm.
        {"quarn_whoami", json::object(), AccessMode::ReadOnly, true},
        {"quarn_get_lab_status", json::object(), AccessMode::ReadOnly, true},
        {"quarn_request", {{"path", "/share-links"}}, AccessMode::ReadWrite, true},
    };
    // The mode is set per case in the shared snapshot. Each case also checks that begin_call
    // itself never sends a request.
    for (const auto& c : cases) {
        state_.lock()->snapshot.mode = c.mode;
        fake_.clear_requests();
        const auto begun = server_.begin_call(c.tool, c.args);
        EXPECT_EQ(std::holds_alternative<transport::Deferred>(begun), c.deferred)
            << c.tool << " " << c.args.dump();
        EXPECT_TRUE(fake_.requests().empty()) << c.tool << ": sent before it was run";
    }
}

// The consent flow, answered by the user through the approval queue.
class Consent : public Runner {
  protected:
    // Agent access is switched on in read-write mode, and the "agent" window is created so an
    // approval has a window to raise. The braces end the state guard before the window is made and
    // sign_in runs.
    Consent() {
        {
            auto agent = state_.lock();
            agent->snapshot.enabled = true;
            agent->snapshot.mode = AccessMode::ReadWrite;
        }
        (void)host_.create_window(host::WindowOptions("agent", host::OwnPage{"index.html#agent"},
                                                      "Agent access", {480, 640}));
        sign_in();
    }

    // Runs call_tool on another thread so the test thread can watch for the pending approval and
    // answer it. The tool and arguments are moved into the lambda, and the lambda holds this, so
    // the future must be read while the fixture lives.
    std::future<transport::Answer> call_async(std::string tool, json args) {
        return std::async(std::launch::async,
                          [this, tool = std::move(tool), args = std::move(args)] {
                              return server_.call_tool(tool, args);
                          });
    }

    // Gives the id of the approval currently waiting, or nullopt when none is pending.
    std::optional<std::uint64_t> waiting_id() const {
        auto inner = state_.lock();
        if (!inner->snapshot.pending) return std::nullopt;
        return inner->snapshot.pending->id;
    }

    const json kGrants = {{"path", "/share-links"}};
};

TEST_F(Consent, AGrantingReadWaitsForTheUserAndEndsOnceInTheAuditLog) {
    // An approved call gets this empty array back, which shows up as the text "[]".
    fake_.on("GET", "/sections/data/api/share-links", FakeReply::json(200, json::array()));
    const struct {
        std::optional<Outcome> answer;
        std::string text;
        Decision decision;
    } cases[] = {
        {Outcome::Approved, "", Decision::Approved},
        {Outcome::Denied, "quarn_request was refused in Korvane Quarn Uploader.", Decision::Denied},
        {Outcome::TimedOut,
         "quarn_request was not confirmed within 1 seconds and was refused. Nobody answered the "
         "confirmation in Korvane Quarn Uploader.",
         Decision::TimedOut},
        {Outcome::Busy,
         "quarn_request was refused: another call is already waiting to be confirmed. Answer that "
         "one first, then try again.",
         Decision::Refused},
        // Nobody answers: the wait runs out.
        {std::nullopt,
         "quarn_request was not confirmed within 1 seconds and was refused. Nobody answered the "
         "confirmation in Korvane Quarn Uploader.",
         Decision::TimedOut},
    };
    // Each case adds exactly one audit line, so the count must grow by one per call.
    std::size_t logged = 0;
    for (const auto& c : cases) {
        auto answer = call_async("quarn_request", kGrants);
        // If no approval appears within 5 s, the call's own error message is shown. answer.get()
        // returns because the call has already ended without waiting.
        ASSERT_TRUE(testing::wait_until([&] { return waiting_id().has_value(); }, 5s))
            << answer.get().error().message;
        const std::uint64_t id = *waiting_id();
        {
            auto inner = state_.lock();
            EXPECT_TRUE(inner->snapshot.needs_attention);
            EXPECT_EQ(inner->snapshot.pending->tool, "quarn_request");
            EXPECT_EQ(inner->snapshot.pending->class_, ConsentClass::AlwaysConfirm);
        }
        // The nullopt case sends no decision, so the call waits out the 1 s approval wait and ends
        // as TimedOut. Busy is logged as Refused, not as Busy.
        if (c.answer) pending::decide(state_, id, *c.answer);
        const auto result = answer.get();
        if (c.text.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ((*result)["content"][0]["text"], "[]");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), (transport::RpcError{-32600, c.text}));
        }
        EXPECT_FALSE(waiting_id()) << "nothing is left waiting";
        // A late answer for a call that has ended finds nothing.
        pending::decide(state_, id, Outcome::Approved);
        const auto lines = audit_lines();
        ASSERT_EQ(lines.size(), ++logged);
        EXPECT_EQ(lines.back()["class"], "always_confirm");
        EXPECT_EQ(lines.back()["decision"], wire_name(c.decision));
        EXPECT_EQ(lines.back()["args"], (json{{"path", "/share-links"}}));
    }
    // Across the five calls the agent window got 15 requests; the first call begins with
    // unminimize, focus, attention.
    const auto agent = host_.fake_window("agent")->requests();
    EXPECT_EQ(agent.size(), 15u);
    EXPECT_EQ(std::vector<std::string>(agent.begin(), agent.begin() + 3),
              (std::vector<std::string>{"unminimize", "focus", "attention"}));
}

TEST_F(Consent, ASecondCallWhileOneWaitsIsRefusedAtOnceAndReadsKeepRunning) {
    auto first = call_async("quarn_request", kGrants);
    ASSERT_TRUE(testing::wait_until([&] { return waiting_id().has_value(); }, 5s));
    const std::uint64_t id = *waiting_id();

    // The second call is answered on the test thread straight away, since only one approval can
    // wait. The local status read still runs, and the first approval keeps its id.
    const auto second = server_.call_tool("quarn_request", {{"path", "/tokens/L1"}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "quarn_request was refused: another call is already waiting to be confirmed. Answer "
              "that one first, then try again.");
    const auto read = server_.call_tool("local_get_uploader_status", json::object());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(waiting_id(), id) << "the first call keeps waiting undisturbed";

    // Switching agent access off closes the channel: denied.
    pending::clear(state_);
    const auto result = first.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "quarn_request was refused in Korvane Quarn Uploader.");

    // Lines are written as calls end. The refused second call and the auto-approved read come
    // first, and the denied first call comes last.
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["decision"], "refused");
    EXPECT_EQ(lines[0]["args"], (json{{"path", "/tokens/L1"}}));
    EXPECT_EQ(lines[1]["decision"], "auto_approved");
    EXPECT_EQ(lines[2]["decision"], "denied");
}

// The hook holds the call just before it would be put up for approval. reached tells the test it
// is there, and release lets it go on.
TEST_F(Consent, ACallOnItsWayWhenAgentAccessGoesOffIsDeniedWithoutWaiting) {
    // The call is held just before it would be put up for approval.
    std::promise<void> reached;
    std::promise<void> release;
    // The shared future is captured by value so the hook stays copyable.
    server_.on_before_ask([&, go = release.get_future().share()] {
        reached.set_value();
        go.wait();
    });
    fake_.clear_requests();
    auto answer = call_async("quarn_request", kGrants);
    reached.get_future().wait();

    // Switched off as the page does it, while the call is on its way.
    ASSERT_TRUE(commands::agent::agent_set_enabled({&host_, nullptr}, state_, app_, false));
    release.set_value();

    // The released call finds access off and is denied at once. No approval is created, the window
    // is not raised, one denied line is logged, and nothing is sent.
    const auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (transport::RpcError{
                                  -32600, "quarn_request was refused in Korvane Quarn Uploader."}));
    EXPECT_FALSE(waiting_id()) << "nothing waits over the switched-off window";
    EXPECT_FALSE(state_.lock()->snapshot.needs_attention);
    EXPECT_TRUE(host_.fake_window("agent")->requests().empty()) << "the window is not raised";
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["decision"], "denied");
    EXPECT_TRUE(targets_under("/sections").empty()) << "nothing reached Quarn";
}

// A read that fails is still logged as class read with decision approved. The RPC error text is
// the message followed by the hint in parentheses.
TEST_F(Consent, AReadThatFailsIsLoggedApprovedAndItsErrorEndsInItsHint) {
    store_key(std::nullopt);
    auto result = server_.call_tool("quarn_get_lab_status", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (transport::RpcError{
                  -32600,
                  "quarn_get_lab_status needs the laboratory API key, and none is stored in the "
                  "uploader. The other quarn_ tools do not need it. (A lab manager or owner "
                  "copies the laboratory API key from the Korvane cockpit (Laboratories). The user "
                  "pastes it into the uploader's main window, Configuration panel, API key, and "
                  "presses Validate. Then call again; no reconnect is needed.)"}));

    // An error without a hint leaves the parentheses empty.
    store_key(kKey);
    // A 503 reply becomes "temporarily unavailable" with no hint, leaving "()" at the end. Null
    // arguments are accepted for this tool.
    fake_.on("GET", "/v0/lab/status", FakeReply::json(503, {{"message", "down"}}));
    result = server_.call_tool("quarn_get_lab_status", json());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (transport::RpcError{-32600, "Quarn is temporarily unavailable. ()"}));

    const auto lines = audit_lines();
    // One line per call, both approved, though both calls failed.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line["class"], "read");
        EXPECT_EQ(line["decision"], "approved") << line;
    }
}

}  // namespace
}  // namespace korvane::mcp
