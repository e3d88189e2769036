// The two clients the agent tools read Quarn with, against the local Quarn:
// the internal API with the session token and the laboratory API with the
// key. Every status, the transport failures, bodies cut short, the one added
// header, and that no secret reaches a log.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/call.h"
#include "mcp/internal.h"
#include "paths.h"
#include "quarn_fake.h"
#include "support/test_support.h"
#include "web_app.h"

namespace korvane {
namespace {

using nlohmann::json;
using testing::FakeReply;
using testing::QuarnFake;
using testing::StderrCapture;
using testing::TestHome;
using testing::WebApp;
using namespace std::chrono_literals;

using OptText = std::optional<std::string>;

// Every laboratory request in this file uses this key. It holds bytes above ASCII, which the key
// check accepts. NoTokenOrKeyReachesAnyLog searches every log for it.
const std::string kKey = "qk_live_\xC3\xA9t\xC3\xA9_0123456789";

// What a failed call must yield. A status of nullopt means the error carries no HTTP status.
struct Expected {
    ErrorKind kind;
    std::optional<std::uint16_t> status;
    std::string message;
    OptText hint;
};

// Compares every field of a ToolError against an Expected. Expected has no retryable flag; it is
// derived from the kind through is_retryable, so changing a case's kind also changes the retryable
// value it expects. `what` names the case in each failure.
void expect_error(const ToolError& actual, const Expected& expected, const std::string& what) {
    EXPECT_EQ(actual.kind, expected.kind) << what << ": " << actual.message;
    EXPECT_EQ(actual.retryable, is_retryable(expected.kind)) << what;
    EXPECT_EQ(actual.http_status, expected.status) << what;
    EXPECT_EQ(actual.message, expected.message) << what;
    EXPECT_EQ(actual.hint, expected.hint) << what;
}

// `levels` arrays inside one another.
std::string nested(std::size_t levels) {
    // For example, nested(2) gives "[[]]". The cases below accept 128 levels and refuse 129 with
    // kDeepHint.
    return std::string(levels, '[') + std::string(levels, ']');
}

// What the reader says of a NUL after a value, and of nesting past its limit.
const OptText kNulHint =
    "parse error at byte 8: syntax error while parsing value - invalid literal; last read: "
    "'<U+0000>'";
// In kNulHint, the body {"a":1} takes seven bytes, so the NUL is byte 8. In kDeepHint, column 129
// is where the 129th '[' of nested(129) stands, the first one past the limit.
const OptText kDeepHint =
    "parse error at line 1, column 129: syntax error while parsing value - nesting deeper than "
    "128 levels; last read: '['";

// A port on which nothing listens.
int closed_port() {
    // Binds a loopback socket, reads back the port it got, then closes it, so nothing is left
    // listening there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0 from the value-initialisation, which asks the system to choose a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname writes the chosen port back into address.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    // The port comes back in network byte order; ntohs turns it into a plain number.
    return ntohs(address.sin_port);
}

// The local Quarn with the web app, and a token it accepts.
class Clients : public ::testing::Test {
  protected:
    // paths::init runs first with the test home's app data, so the app's files go under
    // home.root(), where NoTokenOrKeyReachesAnyLog searches. Both origins point at the fake, so
    // the internal and laboratory clients reach the same local server.
    void SetUp() override {
        ASSERT_TRUE(paths::init(home.app_data()));
        config.web_origin = fake.origin();
        config.api_origin = fake.origin();
        // The minted token must parse as SessionClaims. The parsed claims are kept beside the text
        // because a SessionToken carries both.
        token.text = web.mint(4'000'000'000, 1'700'000'000);
        auto claims = mcp::SessionClaims::parse(token.text);
        ASSERT_TRUE(claims);
        token.claims = *claims;
    }

    // Runs an internal-API GET with this fixture's config and token. The fake sees it as
    // "/sections/data/api" + path, which is how the cases register their routes.
    Result<json> internal_get(const std::string& path,
                              const mcp::internal::QueryPairs& query = {}) {
        return mcp::internal::get(config, token, path, query);
    }

    // Members are built in declaration order. web takes fake, so fake must stay declared before
    // web.
    TestHome home;
    QuarnFake fake;
    WebApp web{fake};
    AppConfig config;
    mcp::SessionToken token;
};

// ---- the internal API ---------------------------------------------------------

struct InternalCase {
    std::string name;
    FakeReply reply;
    // Either the json the call must return, or the error it must fail with.
    // LaboratoryApiAnswersByStatus reuses this shape.
    std::variant<json, Expected> outcome;
};

TEST_F(Clients, InternalApiAnswersByStatus) {
    const std::string path = "/analysis/jobs";
    const std::string gone = "Quarn no longer has /analysis/jobs.";
    const OptText outdated = "This uploader may be out of date.";
    // The status 0 here is replaced for each case by status_of, giving 401 and 403.
    const Expected refused{ErrorKind::AuthExpired, 0,
                           "Quarn refused that request for this sign-in.",
                           "The session may have lapsed, or this account may not have access."};
    // Takes Expected by value, so each case gets its own copy and refused itself is never changed.
    auto status_of = [](Expected e, std::uint16_t status) {
        e.status = status;
        return e;
    };
    // For 301, this gives an Internal error with status 301 and the message "Unexpected response
    // from Quarn (301).", with no hint.
    auto unexpected = [](std::uint16_t status) {
        return Expected{ErrorKind::Internal, status,
                        "Unexpected response from Quarn (" + std::to_string(status) + ").",
                        std::nullopt};
    };
    // The table pins the internal client's mapping. A status from 200 to 299 gives the parsed
    // body, and an empty, blank or cut-short body gives null. 401 and 403 give AuthExpired, 404
    // and 405 RouteGone, 429 RateLimited, and 500 to 599 Offline. Every other status listed (301,
    // 4xx beside the handled ones, 600) gives Internal. A 2xx body that will not parse is
    // RouteGone, with the parser's text as the hint.
    const std::vector<InternalCase> cases = {
        {"200 object", FakeReply::raw(200, R"({"total":3,"items":[]})"),
         json{{"total", 3}, {"items", json::array()}}},
        {"200 array", FakeReply::raw(200, "[1,2]"), json{1, 2}},
        {"200 empty", FakeReply::raw(200, ""), json(nullptr)},
        {"200 white space", FakeReply::raw(200, " \r\n\t "), json(nullptr)},
        {"204", FakeReply::raw(204, ""), json(nullptr)},
        {"299", FakeReply::raw(299, "\"fine\""), json("fine")},
        {"200 cut short", FakeReply::cut(200, R"({"total":3,"items":[]})", 5), json(nullptr)},
        {"200 not JSON", FakeReply::raw(200, "<html>"),
         Expected{
             ErrorKind::RouteGone, std::nullopt, "Quarn sent something this app could not read.",
             "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
             "last read: '<'"}},
        {"200 two values", FakeReply::raw(200, "{} {}"),
         Expected{
             ErrorKind::RouteGone, std::nullopt, "Quarn sent something this app could not read.",
             "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
             "expected end of input"}},
        {"200 junk after a NUL", FakeReply::raw(200, std::string("{\"a\":1}\0junk", 12)),
         Expected{ErrorKind::RouteGone, std::nullopt,
                  "Quarn sent something this app could not read.", kNulHint}},
        {"200 nested 128 deep", FakeReply::raw(200, nested(128)), json::parse(nested(128))},
        {"200 nested 129 deep", FakeReply::raw(200, nested(129)),
         Expected{ErrorKind::RouteGone, std::nullopt,
                  "Quarn sent something this app could not read.", kDeepHint}},
        {"301", FakeReply::raw(301, ""), unexpected(301)},
        {"400", FakeReply::raw(400, "{}"), unexpected(400)},
        {"401", FakeReply::raw(401, "{}"), status_of(refused, 401)},
        {"402", FakeReply::raw(402, "{}"), unexpected(402)},
        {"403", FakeReply::raw(403, "{}"), status_of(refused, 403)},
        {"404", FakeReply::raw(404, "{}"), Expected{ErrorKind::RouteGone, 404, gone, outdated}},
        {"404 cut short", FakeReply::cut(404, "{\"message\":\"gone\"}", 3),
         Expected{ErrorKind::RouteGone, 404, gone, outdated}},
        {"405", FakeReply::raw(405, "{}"), Expected{ErrorKind::RouteGone, 405, gone, outdated}},
        {"406", FakeReply::raw(406, "{}"), unexpected(406)},
        {"428", FakeReply::raw(428, "{}"), unexpected(428)},
        {"429", FakeReply::raw(429, "{}"),
         Expected{ErrorKind::RateLimited, 429, "Quarn is rate-limiting this app.", std::nullopt}},
        {"430", FakeReply::raw(430, "{}"), unexpected(430)},
        {"499", FakeReply::raw(499, "{}"), unexpected(499)},
        {"500", FakeReply::raw(500, "{}"),
         Expected{ErrorKind::Offline, 500, "Quarn returned a server error.", std::nullopt}},
        {"503", FakeReply::raw(503, "{}"),
         Expected{ErrorKind::Offline, 503, "Quarn returned a server error.", std::nullopt}},
        {"599", FakeReply::raw(599, "{}"),
         Expected{ErrorKind::Offline, 599, "Quarn returned a server error.", std::nullopt}},
        {"600", FakeReply::raw(600, "{}"), unexpected(600)},
    };
    // Each round registers the same route again, so the fake answers this case's reply. Requests
    // are not cleared between rounds, since nothing here counts them.
    for (const auto& c : cases) {
        fake.on("GET", "/sections/data/api" + path, c.reply);
        auto result = internal_get(path);
        // get_if picks the branch: a json outcome must succeed and be equal, an Expected outcome
        // must fail field by field.
        if (const auto* value = std::get_if<json>(&c.outcome)) {
            // An ASSERT ends the whole test at the first case that fails this way, because all
            // cases share one test.
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(*result, *value) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            expect_error(result.error(), std::get<Expected>(c.outcome), c.name);
        }
    }
}

TEST_F(Clients, InternalRequestsCarryTheTokenAsTheOnlyAddedHeader) {
    auto answer = internal_get("/users/current");
    ASSERT_TRUE(answer) << answer.error().message;
    // No route is registered here, so the answer comes from the fake as set up with the web app,
    // and its email must be the web app's user.
    EXPECT_EQ((*answer)["email"], web.user().email);
    const auto requests = fake.requests_to("/sections/data/api/users/current");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/sections/data/api/users/current");
    // The value is "Bearer " followed by the token text exactly, and it appears only once.
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token.text);
    EXPECT_EQ(request.header_count("Authorization"), 1u);
    // Any field beyond these three fails the test. A client that starts adding one more header
    // breaks this check.
    for (const auto& [name, value] : request.headers) {
        EXPECT_THAT(name, ::testing::AnyOf("Host", "Accept", "Authorization")) << name;
    }
}

TEST_F(Clients, QueryPairsAreEncodedAfterTheCheckAndInOrder) {
    struct QueryCase {
        mcp::internal::QueryPairs pairs;
        std::string target;
    };
    // Worked case: "a b&c=d" becomes "a+b%26c%3Dd". A space turns into '+', and '&' and '=' are
    // escaped so they cannot split pairs. The key's bytes above ASCII become percent escapes. '*',
    // '-', '.' and '_' pass as they are, while '~' and '/' are escaped. Pairs keep the given order
    // ("view" before "currentPage"), and an empty value still writes "empty=".
    const std::vector<QueryCase> cases = {
        {{}, "/sections/data/api/analysis/jobs"},
        {{{"currentPage", "1"}, {"pageSize", "5"}},
         "/sections/data/api/analysis/jobs?currentPage=1&pageSize=5"},
        {{{"view", "all"}, {"currentPage", "1"}},
         "/sections/data/api/analysis/jobs?view=all&currentPage=1"},
        {{{"q", "a b&c=d"}, {"\xC3\xA9", "*-._~/"}},
         "/sections/data/api/analysis/jobs?q=a+b%26c%3Dd&%C3%A9=*-._%7E%2F"},
        {{{"empty", ""}}, "/sections/data/api/analysis/jobs?empty="},
    };
    for (const auto& c : cases) {
        // Cleared each round so requests() holds only this case's request.
        fake.clear_requests();
        ASSERT_TRUE(internal_get("/analysis/jobs", c.pairs));
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
    }
}

TEST_F(Clients, PathsThatWouldNotBeSentAsWrittenSendNothing) {
    // Both clients must refuse the same way: NotAllowed, with no status.
    const Expected not_sent{
        ErrorKind::NotAllowed, std::nullopt,
        "That path would not be sent as written, so it was not sent.",
        "Use a path exactly as quarn_find_routes lists it. No request was made."};
    // None of these can go out byte for byte. They are dot segments, plain or percent-encoded, an
    // unfilled placeholder, and characters a request target would have to escape.
    for (const std::string path : {"/a/../users/current", "/a/%2e%2e/users/current",
                                   "/projects/{id}", "/a b", "/a\\b", "/caf\xC3\xA9", "/a\n"}) {
        auto result = internal_get(path);
        ASSERT_FALSE(result) << path;
        expect_error(result.error(), not_sent, path);
        // The same path through the laboratory client, with kKey, must be refused the same way.
        auto lab = mcp::call::get_json(config, kKey, path);
        ASSERT_FALSE(lab) << path;
        expect_error(lab.error(), not_sent, path);
    }
    // Checked after all paths: not one request reached the fake, so each refusal comes before any
    // connection.
    EXPECT_TRUE(fake.requests().empty());
    // A full URL with a query and a fragment comes back unchanged when nothing in it would be
    // altered.
    EXPECT_EQ(mcp::internal::sent_as_written("https://h/a/b?c#d"), "https://h/a/b?c#d");
}

// A token holding a control byte goes without Authorization, and Quarn then
// answers as for a missing session.
TEST_F(Clients, ATokenThatCannotBeAHeaderIsNotSent) {
    // Three bad tokens: a newline at the end, a 0x01 byte in front, and a DEL byte at the end.
    for (const std::string& bad : {token.text + "\n", "a\x01" + token.text, token.text + "\x7f"}) {
        fake.clear_requests();
        // Keeps the valid claims, so only the text is bad.
        mcp::SessionToken odd{bad, token.claims};
        auto result = mcp::internal::get(config, odd, "/users/current", {});
        ASSERT_FALSE(result);
        // The request still goes out, only without Authorization. The fake's 401 for a missing
        // session then maps to AuthExpired.
        EXPECT_EQ(result.error().kind, ErrorKind::AuthExpired);
        EXPECT_EQ(result.error().http_status, 401);
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Exactly one request arrived and it has no Authorization field: the header is dropped,
        // not the request.
        EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
    }
    // A tab may stand in a header.
    const mcp::SessionToken tabbed{"a\tb", token.claims};
    // A tab is allowed inside a field value, so it stays in the Bearer value.
    EXPECT_EQ(tabbed.authorize({"http://x/", std::nullopt}).authorization, "Bearer a\tb");
}

TEST_F(Clients, TimeOutsAndRefusedConnections) {
    // Total limits of 400 ms sit well under the 3 s delay below, so the slow routes always run out
    // of time.
    config.internal_total_timeout = 400ms;
    config.api_total_timeout = 400ms;
    FakeReply slow = FakeReply::raw(200, "{}");
    slow.delay = 3s;
    fake.on("GET", "/sections/data/api/slow", slow);
    fake.on("GET", "/v0/slow", slow);
    FakeReply stalled = FakeReply::raw(200, R"({"total":1,"items":[]})");
    // The stalled reply starts and then stops partway. It is the body that runs out of time, not
    // the wait for the head.
    stalled.stall_after = 4;
    fake.on("GET", "/sections/data/api/stalled", stalled);
    fake.on("GET", "/v0/stalled", stalled);

    auto timed_out = internal_get("/slow");
    ASSERT_FALSE(timed_out);
    expect_error(timed_out.error(),
                 {ErrorKind::Timeout, std::nullopt, "Quarn did not answer in time.", std::nullopt},
                 "internal time-out");
    // The body's time-out: what came counts as nothing, so a 2xx gives null.
    auto stalled_internal = internal_get("/stalled");
    // For both clients, a 2xx whose body did not finish in time counts as empty and gives null.
    ASSERT_TRUE(stalled_internal) << stalled_internal.error().message;
    EXPECT_EQ(*stalled_internal, json(nullptr));
    auto stalled_lab = mcp::call::get_json(config, kKey, "/stalled");
    ASSERT_TRUE(stalled_lab) << stalled_lab.error().message;
    EXPECT_EQ(*stalled_lab, json(nullptr));

    // The laboratory client has no error of its own for a time-out.
    auto lab_slow = mcp::call::get_json(config, kKey, "/slow");
    // The laboratory client reports a time-out as Offline with "Could not reach Quarn."; only its
    // hint tells. Matching "imed out" accepts both "Timed out" and "timed out".
    ASSERT_FALSE(lab_slow);
    EXPECT_EQ(lab_slow.error().kind, ErrorKind::Offline);
    EXPECT_EQ(lab_slow.error().message, "Could not reach Quarn.");
    EXPECT_THAT(lab_slow.error().hint.value_or(""), ::testing::HasSubstr("imed out"));

    AppConfig nowhere = config;
    // Nothing listens on closed_port(), so the connection is refused.
    nowhere.web_origin = "http://127.0.0.1:" + std::to_string(closed_port());
    nowhere.api_origin = nowhere.web_origin;
    auto refused = mcp::internal::get(nowhere, token, "/users/current", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Offline);
    // Offline is retryable; the field is checked here directly.
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_EQ(refused.error().message, "Could not reach Quarn.");
    // "onnect" matches both "Connect" and "connect", whatever the wording of the transport's
    // message.
    EXPECT_THAT(refused.error().hint.value_or(""), ::testing::HasSubstr("onnect"));
    auto lab_refused = mcp::call::get_json(nowhere, kKey, "/lab/status");
    ASSERT_FALSE(lab_refused);
    EXPECT_EQ(lab_refused.error().kind, ErrorKind::Offline);
    EXPECT_EQ(lab_refused.error().message, "Could not reach Quarn.");
    EXPECT_THAT(lab_refused.error().hint.value_or(""), ::testing::HasSubstr("onnect"));
}

TEST_F(Clients, AProgramStartedDuringARequestHoldsNoneOfItsConnection) {
    std::mutex mutex;
    // The handler fills seen on the fake's side while the test thread reads it, so every access
    // holds mutex.
    std::vector<testing::OpenSocket> seen;
    // Looks at the client's end of the connection while the request waits
    // for its answer.
    const auto looking = [&](const testing::FakeRequest&) {
        std::lock_guard lock(mutex);
        // Taken while the client waits for this very reply, so its socket is still open and can be
        // found by the fake's port.
        seen = testing::tcp_sockets(static_cast<std::uint16_t>(fake.port()), testing::Port::Peer);
        return FakeReply::raw(200, "{}");
    };
    fake.on("GET", "/sections/data/api/looked", looking);
    fake.on("GET", "/v0/looked", looking);
    const struct {
        const char* what;
        std::function<bool()> request;
    } cases[] = {
        {"the internal API", [&] { return internal_get("/looked").has_value(); }},
        {"the laboratory API",
         [&] { return mcp::call::get_json(config, kKey, "/looked").has_value(); }},
    };
    for (const auto& c : cases) {
        // The request must succeed first, so the handler ran and seen holds this case's sockets.
        ASSERT_TRUE(c.request()) << c.what;
        std::lock_guard lock(mutex);
        ASSERT_FALSE(seen.empty()) << c.what << ": the request's connection was not found";
        // Every client socket found must be close-on-exec, so a program started by exec during the
        // request does not inherit it.
        for (const auto& socket : seen)
            EXPECT_TRUE(socket.close_on_exec) << c.what << ": descriptor " << socket.fd;
        seen.clear();
    }
}

struct WhoCase {
    std::string name;
    FakeReply reply;
    std::variant<mcp::internal::WhoAmI, Expected> outcome;
};

TEST_F(Clients, WhoamiNamesASignedInUserWhoIsNoGuest) {
    // Any answer without a non-empty string email is RouteGone. That includes an array of users
    // and an empty body read as null.
    const Expected nobody{ErrorKind::RouteGone, std::nullopt,
                          "Quarn did not say who this session belongs to.",
                          "This uploader may be out of date."};
    const Expected guest{ErrorKind::AuthExpired, std::nullopt,
                         "The Quarn sign-in is no longer being accepted.",
                         "Sign in again in the agent window."};
    auto answer = [](const json& body) { return FakeReply::json(200, body); };
    // technicalUser counts only as JSON true: the string "true", null and 1 all read as false. The
    // guest test looks at the start of the address in any case, so an address merely containing
    // the word inside it passes. A 401 maps as in InternalApiAnswersByStatus.
    const std::vector<WhoCase> cases = {
        {"plain", answer({{"email", "ada@lab.example"}}),
         mcp::internal::WhoAmI{"ada@lab.example", false}},
        {"technical", answer({{"email", "bot@lab.example"}, {"technicalUser", true}}),
         mcp::internal::WhoAmI{"bot@lab.example", true}},
        {"technical as text", answer({{"email", "bot@lab.example"}, {"technicalUser", "true"}}),
         mcp::internal::WhoAmI{"bot@lab.example", false}},
        {"technical null", answer({{"email", "bot@lab.example"}, {"technicalUser", nullptr}}),
         mcp::internal::WhoAmI{"bot@lab.example", false}},
        {"technical 1", answer({{"email", "bot@lab.example"}, {"technicalUser", 1}}),
         mcp::internal::WhoAmI{"bot@lab.example", false}},
        {"guest inside", answer({{"email", "not-a-guest@lab.example"}}),
         mcp::internal::WhoAmI{"not-a-guest@lab.example", false}},
        {"no email", answer({{"name", "Ada"}}), nobody},
        {"empty email", answer({{"email", ""}}), nobody},
        {"email number", answer({{"email", 7}}), nobody},
        {"email null", answer({{"email", nullptr}}), nobody},
        {"array", answer(json::array({{{"email", "ada@lab.example"}}})), nobody},
        {"null", FakeReply::raw(200, ""), nobody},
        {"guest", answer({{"email", "guest-4711@quarn.example"}}), guest},
        {"GUEST", answer({{"email", "GuEsT@quarn.example"}}), guest},
        {"unauthorised", FakeReply::raw(401, "{}"),
         Expected{ErrorKind::AuthExpired, 401, "Quarn refused that request for this sign-in.",
                  "The session may have lapsed, or this account may not have access."}},
    };
    for (const auto& c : cases) {
        fake.on("GET", "/sections/data/api/users/current", c.reply);
        auto who = mcp::internal::whoami(config, token);
        if (const auto* expected = std::get_if<mcp::internal::WhoAmI>(&c.outcome)) {
            ASSERT_TRUE(who) << c.name << ": " << who.error().message;
            EXPECT_EQ(*who, *expected) << c.name;
        } else {
            ASSERT_FALSE(who) << c.name;
            expect_error(who.error(), std::get<Expected>(c.outcome), c.name);
        }
    }
    // to_json writes the key technical_user, not the technicalUser name it was read from.
    EXPECT_EQ(mcp::internal::WhoAmI({"ada@lab.example", true}).to_json().dump(),
              R"({"email":"ada@lab.example","technical_user":true})");
}

TEST(IsGuest, TheWordMustOpenTheAddressInAnyCase) {
    // Only an address that begins with the five letters is a guest, in any case. A leading space,
    // a prefix such as "a.", or non-ASCII bytes in place of 'u' all fail. "gues" is too short, and
    // an empty address is not a guest.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"guest", true},
        {"guest@x", true},
        {"GUEST-1@x", true},
        {"Guest@quarn.example", true},
        {"gues", false},
        {"", false},
        {" guest@x", false},
        {"a.guest@x", false},
        {"g\xC3\xBC"
         "est@x",
         false},
    };
    for (const auto& [email, guest] : cases) {
        EXPECT_EQ(mcp::internal::is_guest(email), guest) << email;
    }
}

// ---- the laboratory API -------------------------------------------------------

TEST_F(Clients, LaboratoryApiAnswersByStatus) {
    // The status 0 is replaced for each case by with_status, giving 401 and 403.
    const Expected rejected{ErrorKind::KeyRejected, 0,
                            "Invalid or expired API key. Check the key and try again.",
                            "A laboratory key can only be re-minted by a laboratory manager."};
    auto with_status = [](Expected e, std::uint16_t status) {
        e.status = status;
        return e;
    };
    // The laboratory mapping differs from the internal one. An unreadable 2xx is Internal, not
    // RouteGone. 401 and 403 give KeyRejected, unless a 403 body carries the message checked in
    // "403 outdated", which gives RouteGone. 404 gives NotFound and 503 Offline, while 500, 418
    // and 302 give RouteGone.
    const std::vector<InternalCase> cases = {
        {"200", FakeReply::raw(200, R"({"licences":2})"), json{{"licences", 2}}},
        {"200 empty", FakeReply::raw(200, "  "), json(nullptr)},
        {"200 cut short", FakeReply::cut(200, R"({"licences":2})", 4), json(nullptr)},
        {"200 not JSON", FakeReply::raw(200, "nope"),
         Expected{
             ErrorKind::Internal, std::nullopt, "Quarn sent something this app could not read.",
             "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
             "last read: 'no'"}},
        {"200 junk after a NUL", FakeReply::raw(200, std::string("{\"a\":1}\0junk", 12)),
         Expected{ErrorKind::Internal, std::nullopt,
                  "Quarn sent something this app could not read.", kNulHint}},
        {"200 nested 128 deep", FakeReply::raw(200, nested(128)), json::parse(nested(128))},
        {"200 nested 129 deep", FakeReply::raw(200, nested(129)),
         Expected{ErrorKind::Internal, std::nullopt,
                  "Quarn sent something this app could not read.", kDeepHint}},
        {"401", FakeReply::raw(401, "{}"), with_status(rejected, 401)},
        {"403", FakeReply::raw(403, "{}"), with_status(rejected, 403)},
        {"403 outdated", FakeReply::raw(403, R"({"message":"Missing Authentication Token"})"),
         Expected{ErrorKind::RouteGone, 403,
                  "This version of the uploader is out of date and no longer matches the Quarn "
                  "API. Install the latest uploader, then click Validate again.",
                  "Install a newer version of the uploader."}},
        {"404", FakeReply::raw(404, "{}"),
         Expected{ErrorKind::NotFound, 404, "Quarn has no record of that.", std::nullopt}},
        {"429", FakeReply::raw(429, "{}"),
         Expected{ErrorKind::RateLimited, 429, "Quarn is rate-limiting this app.", std::nullopt}},
        {"503", FakeReply::raw(503, "{}"),
         Expected{ErrorKind::Offline, 503, "Quarn is temporarily unavailable.", std::nullopt}},
        {"500", FakeReply::raw(500, "{}"),
         Expected{ErrorKind::RouteGone, 500, "Quarn returned an error (500).", std::nullopt}},
        {"418", FakeReply::raw(418, "{}"),
         Expected{ErrorKind::RouteGone, 418, "Unexpected response from Quarn (418).",
                  std::nullopt}},
        {"302", FakeReply::raw(302, ""),
         Expected{ErrorKind::RouteGone, 302, "Unexpected response from Quarn (302).",
                  std::nullopt}},
    };
    for (const auto& c : cases) {
        fake.on("GET", "/v0/lab/status", c.reply);
        // "/lab/status" arrives at the fake as "/v0/lab/status".
        auto result = mcp::call::get_json(config, kKey, "/lab/status");
        if (const auto* value = std::get_if<json>(&c.outcome)) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(*result, *value) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            expect_error(result.error(), std::get<Expected>(c.outcome), c.name);
        }
    }
    // Checked after every case, including those that ended in errors: each request carried the key
    // as its Bearer value and only the three allowed fields.
    const auto requests = fake.requests_to("/v0/lab/status");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey);
        for (const auto& [name, value] : request.headers) {
            EXPECT_THAT(name, ::testing::AnyOf("Host", "Accept", "Authorization")) << name;
        }
    }
}

TEST_F(Clients, AKeyThatCannotBeAHeaderIsRefusedBeforeAnyRequest) {
    // The length 3 is needed, or the string would stop at the NUL and lose the "k".
    for (const std::string& key : {std::string("qk_1\n"), std::string("qk\r1"),
                                   std::string("qk\x7f"), std::string("q\0k", 3)}) {
        auto result = mcp::call::get_json(config, key, "/lab/status");
        ASSERT_FALSE(result);
        expect_error(result.error(),
                     {ErrorKind::KeyRejected, std::nullopt,
                      "That API key contains characters it cannot contain.",
                      "Re-copy the key from the Korvane cockpit."},
                     "key");
    }
    // Every bad key was refused before any request: the fake saw nothing.
    EXPECT_TRUE(fake.requests().empty());
    // A tab, a space and bytes above ASCII do not make client_for refuse a key.
    EXPECT_TRUE(mcp::call::client_for(config, "qk\twith tab \xC3\xA9"));
}

// Neither client writes a secret anywhere: not on standard error, not in the
// session's log.
TEST_F(Clients, NoTokenOrKeyReachesAnyLog) {
    // Collects what is written to standard error from here until the captured text is read.
    StderrCapture err;
    // 300 ms is under the 2 s delay, so /slow takes its time-out path as well.
    config.internal_total_timeout = 300ms;
    FakeReply slow = FakeReply::raw(200, "{}");
    slow.delay = 2s;
    fake.on("GET", "/sections/data/api/slow", slow);
    fake.on("GET", "/v0/forbidden", FakeReply::raw(403, "{}"));
    (void)internal_get("/users/current");
    (void)internal_get("/slow");
    (void)internal_get("/missing");
    (void)internal_get("/a/../b");
    (void)mcp::call::get_json(config, kKey, "/forbidden");
    (void)mcp::call::get_json(config, kKey + "\n", "/forbidden");
    const std::string written = err.text();
    const auto log_dir = paths::log_dir();
    // log_dir must resolve. The search itself covers every regular file under the test home, not
    // just that directory.
    ASSERT_TRUE(log_dir);
    std::string logged;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
        if (entry.is_regular_file()) logged += testing::read_file(entry.path());
    }
    // The third secret is the token from its last '.' to the end, so a log that kept only that
    // tail is caught too. The search for kKey also catches the key written with the "\n" sent
    // above.
    for (const std::string& secret : {token.text, kKey, token.text.substr(token.text.rfind('.'))}) {
        EXPECT_EQ(written.find(secret), std::string::npos);
        EXPECT_EQ(logged.find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace korvane
