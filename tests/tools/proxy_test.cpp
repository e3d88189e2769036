/*
 * Checks the proxy's gate for raw requests and its route search. effect_of first rejects paths
 * that are not plain, including escaped separators, dot segments and forms a lenient server could
 * read as either. It then matches the path against the route catalogue, where the first matching
 * route decides, and maps the method to Read, ReadButGrants or Write, or refuses it. refuse_writes
 * turns a Write into a refusal, and check_before_send combines both checks. find_routes searches
 * the catalogue by path and capability, and marks as verified the routes whose path equals a probe
 * path. Refusals share one shape, and the shared helpers check each part of it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/proxy.h"

namespace korvane::mcp::proxy {
namespace {

// The origin given to refuse_writes and check_before_send. A write refusal quotes it in
// parentheses at the end of its hint.
constexpr std::string_view kOrigin = "https://app.example.test";

// Expected verbatim as the hint whenever a path fails the plain-path check, so any change to the
// proxy's wording must be made here too.
constexpr std::string_view kNotPlainHint =
    "Write the path from its leading / with no . or .. segments, no \\, and no ? or # (pass "
    "query parameters separately). No request was made.";
// The hint for a plain path that matches no catalogued route.
constexpr std::string_view kNoRouteHint =
    "Use quarn_find_routes to see what is available. No request was made.";

// Every refusal here is decided locally: not allowed, not worth retrying, and
// no HTTP status.
void expect_refusal(const ToolError& error, std::string_view message, std::string_view hint) {
    EXPECT_EQ(error.kind, ErrorKind::NotAllowed);
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(error.http_status, std::nullopt);
    EXPECT_EQ(error.message, message);
    // The hint is compared as an optional, so a refusal without a hint fails instead of matching
    // some default text.
    EXPECT_EQ(error.hint, std::optional<std::string>(hint));
}

// The path is quoted exactly as given, so an empty path yields " is not a plain path.".
std::string not_plain(std::string_view path) {
    return std::string(path) + " is not a plain path.";
}
std::string no_route(std::string_view path) {
    return std::string(path) + " is not a route this uploader knows.";
}

// The message and hint that a refused case must carry.
struct Refusal {
    std::string message;
    std::string hint;
};

// expected holds either the Effect a request must get or the Refusal it must get, so one table can
// mix passing and refused requests.
struct EffectCase {
    const char* why;
    std::string method;
    std::string path;
    std::variant<Effect, Refusal> expected;
};

// Runs effect_of and compares the outcome with the case, with the case's label, method and path
// attached to any failure.
void check(const EffectCase& c) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.method + " " + c.path);
    const auto effect = effect_of(c.method, c.path);
    if (const auto* wanted = std::get_if<Effect>(&c.expected)) {
        ASSERT_TRUE(effect.has_value()) << effect.error();
        // Effects are compared through wire_name, so two effects with the same wire name count as
        // equal here.
        EXPECT_EQ(wire_name(*effect), wire_name(*wanted));
    } else {
        const auto& refusal = std::get<Refusal>(c.expected);
        // gtest evaluates the streamed message only when the assertion fails, that is when effect
        // holds a value, so *effect is valid there. The ASSERT returns before error() would be
        // called on a value.
        ASSERT_FALSE(effect.has_value()) << wire_name(*effect);
        expect_refusal(effect.error(), refusal.message, refusal.hint);
    }
}

// The method is matched in any case but named upper-cased in refusals, while the path is quoted as
// given, e.g. "PATCH is not allowed on /projects/p1/.". Leading and trailing slashes are stripped
// before matching. "/analysis/jobs/recent" and POST "/analysis/sessions/search" show that an
// earlier placeholder route beats a later literal one, for its effect and for its allowed methods.
// BREW on a path with ".." is refused as not plain, so the path is judged before the method.
TEST(EffectOfTest, FirstMatchingRouteDecidesTheMethodsEffect) {
    const std::vector<EffectCase> cases = {
        {"a literal route", "GET", "/users/current", Effect::Read},
        {"the method in any case", "gEt", "/users/current", Effect::Read},
        {"a trailing slash is stripped", "GET", "/users/current/", Effect::Read},
        {"leading slashes are stripped", "GET", "//users/current", Effect::Read},
        {"a read that hands out access", "get", "/share-links", Effect::ReadButGrants},
        {"a placeholder takes one segment", "GET", "/projects/RVEU:2026:00042", Effect::Read},
        {"a placeholder takes an encoded %", "GET", "/projects/50%25", Effect::Read},
        {"a grant behind two placeholders", "GET", "/invitations/project/p1/assignees",
         Effect::ReadButGrants},
        {"a GET that changes something", "GET", "/bucket-data/create-folder", Effect::Write},
        {"a write", "DELETE", "/analysis/jobs/42", Effect::Write},
        {"an earlier placeholder route wins over a later literal one", "GET",
         "/analysis/jobs/recent", Effect::Read},
        {"the earlier route decides the methods too", "POST", "/analysis/sessions/search",
         Refusal{"POST is not allowed on /analysis/sessions/search.",
                 "That route accepts DELETE, GET, PATCH. No request was made."}},
        {"a method the route does not take", "HEAD", "/users/current",
         Refusal{"HEAD is not allowed on /users/current.",
                 "That route accepts GET. No request was made."}},
        {"the method is named upper-cased", "patch", "/projects/p1/",
         Refusal{"PATCH is not allowed on /projects/p1/.",
                 "That route accepts GET. No request was made."}},
        {"a rest placeholder needs one segment", "GET", "/metrics",
         Refusal{no_route("/metrics"), std::string(kNoRouteHint)}},
        {"a rest placeholder takes the rest", "GET", "/metrics/a/b", Effect::Read},
        {"a rest placeholder takes empty segments", "GET", "/metrics//a", Effect::Read},
        {"an empty segment fills no placeholder", "GET", "/analysis/jobs//logs",
         Refusal{no_route("/analysis/jobs//logs"), std::string(kNoRouteHint)}},
        {"literal segments keep their case", "GET", "/cockpit/L1/activeexperiment",
         Refusal{no_route("/cockpit/L1/activeexperiment"), std::string(kNoRouteHint)}},
        {"the catalogue's case matches", "GET", "/cockpit/L1/activeExperiment", Effect::Read},
        {"a literal first segment keeps its case", "GET", "/Users/current",
         Refusal{no_route("/Users/current"), std::string(kNoRouteHint)}},
        {"a route needs all its segments", "GET", "/analysis",
         Refusal{no_route("/analysis"), std::string(kNoRouteHint)}},
        {"a route takes no extra segments", "GET", "/users/current/x",
         Refusal{no_route("/users/current/x"), std::string(kNoRouteHint)}},
        {"the root", "GET", "/", Refusal{no_route("/"), std::string(kNoRouteHint)}},
        {"an empty path is not plain", "GET", "",
         Refusal{not_plain(""), std::string(kNotPlainHint)}},
        {"no leading slash", "GET", "users/current",
         Refusal{not_plain("users/current"), std::string(kNotPlainHint)}},
        {"a query in the path", "GET", "/users/current?x=1",
         Refusal{not_plain("/users/current?x=1"), std::string(kNotPlainHint)}},
        {"a space", "GET", "/users/cur rent",
         Refusal{not_plain("/users/cur rent"), std::string(kNotPlainHint)}},
        {"a backslash", "GET", "/users\\current",
         Refusal{not_plain("/users\\current"), std::string(kNotPlainHint)}},
        {"the path is checked before the method", "BREW", "/users/../x",
         Refusal{not_plain("/users/../x"), std::string(kNotPlainHint)}},
    };
    for (const auto& c : cases)
        check(c);
}

// Every one of these would pass a placeholder or a rest placeholder if only
// the segments were compared, and a server that decodes "%2F" or "%5C"
// before routing (or that treats "\" as "/") would act on another route than
// the one whose effect was decided: "/projects/%2F..%2Fshare-links" reaches
// the share links, a read that hands out access.
TEST(EffectOfTest, EncodedSeparatorsAndDotSegmentsAreNotPlain) {
    // Escaped slashes and backslashes in either case, escaped or literal dot segments, a literal
    // backslash, a '%' that starts no valid escape, and a slash escaped twice ("%252F") are all
    // refused. A per cent sign escaped twice ("50%2525" in a later test) stays plain.
    const std::vector<std::string> tricks = {
        "/projects/%2F..%2Fadmin",
        "/projects/%2f..%2fshare-links",
        "/projects/x%2F..%2F..%2Fshare-links",
        "/projects/%2F",
        "/projects/%2f",
        "/projects/a%2Fb",
        "/a%2f..",
        "/projects/%5C..%5Cshare-links",
        "/projects/%5c..%5cshare-links",
        "/projects/a%5Cb",
        "/metrics/a%2F..%2F..%2Fshare-links",
        "/metrics/x/%5c..%5c..%5ctokens%5cL1",
        "/my-experiments/%2e%2e%2Fshare-links",
        "/projects/%2E%2E/x",
        "/projects/.%2e/share-links",
        "/projects/%2e/x",
        "/metrics/a/../../share-links",
        "/metrics/./share-links",
        "/projects/..\\share-links",
        "/projects/%%2F",
        "/projects/a%252Fb",
    };
    for (const auto& path : tricks) {
        // Each refusal quotes its own path, so the message differs from trick to trick while the
        // hint stays the same.
        check({"an encoding trick", "GET", path,
               Refusal{not_plain(path), std::string(kNotPlainHint)}});
    }
}

// The routes whose effect is easy to get wrong, written out from the route
// table: every GET that changes something, and every route with a read that
// hands out access, with each of its methods. A catalogue generated anew with
// two effects swapped still has the right counts; this catches it. A method
// the route does not take names the route's methods, which shows that the
// path reached the intended route and not an earlier one.
TEST(EffectOfTest, GetsThatWriteAndReadsThatGrantKeepTheirEffects) {
    // pattern only labels the trace. effects lists each method the route takes with its expected
    // effect. methods is the exact list a HEAD refusal must name, alphabetical and
    // comma-separated.
    struct Row {
        std::string pattern;
        std::string path;
        std::vector<std::pair<std::string, Effect>> effects;
        std::string methods;
    };
    constexpr auto kRead = Effect::Read;
    constexpr auto kWrite = Effect::Write;
    constexpr auto kGrants = Effect::ReadButGrants;
    // Each path is a concrete instance of its pattern, with placeholders filled by sample values
    // such as "inv-1" or a project id.
    const std::vector<Row> rows = {
        {"/bucket-data/archive/delete", "/bucket-data/archive/delete", {{"GET", kWrite}}, "GET"},
        {"/bucket-data/create-folder", "/bucket-data/create-folder", {{"GET", kWrite}}, "GET"},
        {"/bucket-data/hdf5/{fileName}", "/bucket-data/hdf5/run-7.h5", {{"GET", kGrants}}, "GET"},
        {"/bucket-data/presigned-url", "/bucket-data/presigned-url", {{"GET", kGrants}}, "GET"},
        {"/bucket-data/restore", "/bucket-data/restore", {{"GET", kWrite}}, "GET"},
        {"/bucket-data/versions/restore",
         "/bucket-data/versions/restore",
         {{"GET", kWrite}},
         "GET"},
        {"/korvane-data/content", "/korvane-data/content", {{"GET", kGrants}}, "GET"},
        {"/invitations/{invitationId}/approve",
         "/invitations/inv-1/approve",
         {{"GET", kWrite}},
         "GET"},
        {"/invitations/{invitationId}/decline",
         "/invitations/inv-1/decline",
         {{"GET", kWrite}},
         "GET"},
        {"/invitations/{invitationId}",
         "/invitations/inv-1",
         {{"DELETE", kWrite}, {"GET", kGrants}},
         "DELETE, GET"},
        {"/invitations/job/{jobId}/assignees",
         "/invitations/job/job-1/assignees",
         {{"GET", kGrants}, {"PUT", kWrite}},
         "GET, PUT"},
        {"/invitations/laboratory/{laboratoryId}/assignees",
         "/invitations/laboratory/L1/assignees",
         {{"DELETE", kWrite}, {"GET", kGrants}, {"POST", kWrite}, {"PUT", kWrite}},
         "DELETE, GET, POST, PUT"},
        {"/invitations/project/{projectId}/assignees",
         "/invitations/project/RVEU:2026:00042/assignees",
         {{"DELETE", kWrite}, {"GET", kGrants}, {"POST", kWrite}, {"PUT", kWrite}},
         "DELETE, GET, POST, PUT"},
        {"/removal-requests/{requestId}/{action}",
         "/removal-requests/rr-1/confirm",
         {{"GET", kWrite}},
         "GET"},
        {"/share-links/{id}",
         "/share-links/sl-1",
         {{"DELETE", kWrite}, {"GET", kGrants}, {"PATCH", kWrite}},
         "DELETE, GET, PATCH"},
        {"/share-links", "/share-links", {{"GET", kGrants}, {"POST", kWrite}}, "GET, POST"},
        {"/tokens/{laboratoryId}",
         "/tokens/L1",
         {{"DELETE", kWrite}, {"GET", kGrants}, {"POST", kWrite}},
         "DELETE, GET, POST"},
        // Their neighbours that only read, so a swap with one of them shows too.
        {"/invitations/environment/{environmentId}/assignees",
         "/invitations/environment/env-1/assignees",
         {{"DELETE", kWrite}, {"GET", kRead}, {"POST", kWrite}, {"PUT", kWrite}},
         "DELETE, GET, POST, PUT"},
        {"/bucket-data/archive", "/bucket-data/archive", {{"GET", kRead}}, "GET"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pattern + " as " + row.path);
        // Every listed method must get exactly its listed effect on this path.
        for (const auto& [method, effect] : row.effects) {
            check({"the route's effect", method, row.path, effect});
        }
        // HEAD is taken by none of these routes. The methods named in the refusal show which
        // catalogue entry the path reached.
        check({"a method the route does not take", "HEAD", row.path,
               Refusal{"HEAD is not allowed on " + row.path + ".",
                       "That route accepts " + row.methods + ". No request was made."}});
    }
}

// Segments that a server reading paths loosely before it routes them takes
// for "." or "..", or splits in two: it may decode escapes more than once,
// drop a segment's ";" parameters, or fold look-alike characters to ASCII
// (NFKC), in any order. Each one would let an agent's plain-looking read of
// "/metrics/{path...}" reach another route, such as the share links.
struct Trick {
    // Labels the trace, since the segment itself is often unreadable bytes.
    const char* kind;
    // Inserted as one path segment by the test that uses it.
    std::string segment;
};

const std::vector<Trick>& lenient_tricks() {
    // Built once on first call and shared by every later call.
    static const std::vector<Trick> tricks = {
        {"a dot escaped twice", "%252e"},
        {"two dots escaped twice", "%252e%252e"},
        {"two dots escaped twice, upper case", "%252E%252E"},
        {"two dots escaped three times", "%25252e%25252e"},
        {"two dots escaped four times", "%2525252e%2525252e"},
        {"a dot escaped once, one escaped twice", ".%252e"},
        {"a slash escaped twice", "a%252fb"},
        {"a slash escaped three times", "a%25252Fb"},
        {"a backslash escaped twice", "a%255cb"},
        {"an overlong dot escaped twice", "%25c0%25ae%25c0%25ae"},
        {"a parameter after two dots", "..;"},
        {"a named parameter after two dots", "..;jsessionid=1"},
        {"a parameter after one dot", ".;x"},
        {"a parameter after escaped dots", "%2e%2e;"},
        {"an escaped parameter after two dots", "..%3b"},
        {"escaped dots and an escaped parameter", "%2e%2e%3b"},
        {"dots and a parameter escaped twice", "%252e%252e%253bx"},
        {"full-width full stops", "\xEF\xBC\x8E\xEF\xBC\x8E"},
        {"a full-width full stop", "\xEF\xBC\x8E"},
        {"small full stops", "\xEF\xB9\x92\xEF\xB9\x92"},
        {"one-dot leaders", "\xE2\x80\xA4\xE2\x80\xA4"},
        {"a two-dot leader", "\xE2\x80\xA5"},
        {"a dot and a full-width full stop", ".\xEF\xBC\x8E"},
        {"a full-width solidus",
         "a\xEF\xBC\x8F"
         "b"},
        {"a full-width reverse solidus",
         "a\xEF\xBC\xBC"
         "b"},
        {"a small reverse solidus",
         "a\xEF\xB9\xA8"
         "b"},
        {"a character whose compatibility form holds a slash", "\xE2\x84\x80"},
        {"full-width full stops escaped", "%ef%bc%8e%ef%bc%8e"},
        {"full-width full stops escaped, upper case", "%EF%BC%8E%EF%BC%8E"},
        {"small full stops escaped", "%ef%b9%92%ef%b9%92"},
        {"a two-dot leader escaped", "%e2%80%a5"},
        {"a one-dot leader escaped", "%E2%80%A4"},
        {"a full-width solidus escaped", "a%ef%bc%8fb"},
        {"a full-width reverse solidus escaped", "a%EF%BC%BCb"},
        {"a small reverse solidus escaped", "a%ef%b9%a8b"},
        {"full-width full stops escaped twice", "%25ef%25bc%258e%25ef%25bc%258e"},
        {"a two-dot leader escaped twice", "%25e2%2580%25a5"},
        {"a full-width solidus escaped twice", "a%25ef%25bc%258fb"},
        {"full-width full stops and a parameter", "\xEF\xBC\x8E\xEF\xBC\x8E;x"},
        {"a two-dot leader and an escaped parameter", "%e2%80%a5%3bx"},
        {"a full-width semicolon after two dots",
         "..\xEF\xBC\x9B"
         "x"},
        {"full-width escapes of two dots",
         "\xEF\xBC\x85\xEF\xBC\x92\xEF\xBD\x85\xEF\xBC\x85\xEF"
         "\xBC\x92\xEF\xBD\x85"},
        {"full-width escapes of a slash",
         "a\xEF\xBC\x85"
         "2f"},
    };
    return tricks;
}

TEST(EffectOfTest, WhatALenientServerReadsAsDotsOrSeparatorsIsNotPlain) {
    for (const auto& trick : lenient_tricks()) {
        for (const std::string& path :
             {"/" + trick.segment + "/share-links", "/metrics/" + trick.segment + "/share-links",
              "/metrics/a/" + trick.segment}) {
            check({trick.kind, "GET", path, Refusal{not_plain(path), std::string(kNotPlainHint)}});
        }
    }
}

// Dots, parameters, escapes and letters beyond ASCII that no reading turns
// into a dot segment or a separator stay plain.
TEST(EffectOfTest, SegmentsThatNoReadingTurnsIntoDotsOrSeparatorsStayPlain) {
    // These are the near misses of the tricks above. Dots inside a longer segment, ';' parameters
    // that leave no dot segment, escapes that decode to no dot or separator, and non-ASCII letters
    // all keep the route's normal effect. "/share-links/sl-1;v=2" still reaches the grant route,
    // so a parameter does not hide a route.
    const std::vector<EffectCase> cases = {
        {"dots inside a segment", "GET", "/metrics/a..b", Effect::Read},
        {"a version", "GET", "/metrics/v1.2/x", Effect::Read},
        {"three dots", "GET", "/metrics/...", Effect::Read},
        {"a parameter", "GET", "/metrics/a;b/c", Effect::Read},
        {"a parameter of dots", "GET", "/metrics/a;../c", Effect::Read},
        {"three dots before a parameter", "GET", "/metrics/...;x", Effect::Read},
        {"an escaped parameter", "GET", "/metrics/a%3Bb", Effect::Read},
        {"a parameter on a grant", "get", "/share-links/sl-1;v=2", Effect::ReadButGrants},
        {"an escaped per cent sign", "GET", "/projects/50%25", Effect::Read},
        {"an escaped per cent sign escaped again", "GET", "/projects/50%2525", Effect::Read},
        {"letters beyond ASCII", "GET", "/projects/caf\xC3\xA9", Effect::Read},
        {"letters beyond ASCII escaped", "GET", "/projects/%C3%A9t%C3%A9", Effect::Read},
        {"letters beyond ASCII escaped twice", "GET", "/projects/%25C3%25A9t%25C3%25A9",
         Effect::Read},
        {"a ligature", "GET", "/projects/\xEF\xAC\x81le", Effect::Read},
        {"an ohm sign", "GET", "/projects/%E2%84%A6", Effect::Read},
        {"a fraction, whose slash is no solidus", "GET", "/metrics/1\xC2\xBD", Effect::Read},
        {"an ellipsis", "GET", "/metrics/\xE2\x80\xA6", Effect::Read},
        {"a full-width letter", "GET", "/metrics/\xEF\xBD\x81", Effect::Read},
        {"a division slash", "GET",
         "/metrics/a\xE2\x88\x95"
         "b",
         Effect::Read},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(RefuseWritesTest, WritesAreRefusedAndNamedReadsPass) {
    // Both Read and ReadButGrants pass. Only Write is refused by refuse_writes.
    EXPECT_TRUE(refuse_writes("GET", "/users/current", Effect::Read, kOrigin).has_value());
    EXPECT_TRUE(refuse_writes("GET", "/share-links", Effect::ReadButGrants, kOrigin).has_value());

    // A lower-case method with a trailing-slash path: the message names "DELETE" and keeps the
    // path as given, and the hint ends with kOrigin in parentheses.
    const auto refused = refuse_writes("delete", "/analysis/jobs/42/", Effect::Write, kOrigin);
    ASSERT_FALSE(refused.has_value());
    expect_refusal(refused.error(),
                   "DELETE /analysis/jobs/42/ would change Quarn, and this version can only read.",
                   "No request was made. Ask the user to do this in the Quarn web app "
                   "(https://app.example.test).");
}

// check_before_send reports each kind of refusal with the message of the check that caught it. A
// path that is not plain, an unknown route, a method the route does not take, and a GET catalogued
// as a write are each refused. A read that grants access passes. Only message and kind are checked
// here.
TEST(CheckBeforeSendTest, OnlyCataloguedReadsPass) {
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"GET", "/analysis/jobs", std::nullopt},
        {"get", "/users/current/", std::nullopt},
        {"Get", "/share-links", std::nullopt},
        {"DELETE", "/analysis/jobs/42",
         "DELETE /analysis/jobs/42 would change Quarn, and this version can only read."},
        {"get", "/bucket-data/create-folder",
         "GET /bucket-data/create-folder would change Quarn, and this version can only read."},
        {"POST", "/analysis/sessions/search", "POST is not allowed on /analysis/sessions/search."},
        {"GET", "/nowhere", no_route("/nowhere")},
        {"GET", "/projects/%2F..%2Fshare-links", not_plain("/projects/%2F..%2Fshare-links")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto checked = check_before_send(c.method, c.path, kOrigin);
        if (!c.refusal) {
            // On an unexpected refusal, the error is streamed into the failure output.
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message, *c.refusal);
            EXPECT_EQ(checked.error().kind, ErrorKind::NotAllowed);
        }
    }
}

// Keeps only each summary's path, in the order returned, so comparisons check both order and
// membership.
std::vector<std::string> paths_of(const std::vector<RouteSummary>& found) {
    std::vector<std::string> out;
    for (const auto& summary : found)
        out.push_back(summary.path);
    return out;
}

// find_routes(query, limit, probes) trims the query and matches it against each route's path and
// capability with case ignored. Results come back in catalogue order, not by relevance. The
// expected lists are tied to the current catalogue, so adding or reordering routes changes them.
TEST(FindRoutesTest, SearchesPathAndCapabilityIgnoringCaseInCatalogueOrder) {
    const std::vector<std::string> no_probes;
    // Capability jobs, and one route of another capability whose path holds "jobs".
    EXPECT_EQ(paths_of(find_routes("JOBS", 40, no_probes)),
              (std::vector<std::string>{
                  "/analysis/jobs/{id}/cancel", "/analysis/jobs/{id}/logs",
                  "/analysis/jobs/{id}/output-files", "/analysis/jobs/{id}",
                  "/analysis/jobs/filters", "/analysis/jobs/keywords", "/analysis/jobs/recent",
                  "/analysis/jobs", "/analysis/jobs/search", "/analysis/overview/filters",
                  "/analysis/overview", "/dashboard/jobs",
                  "/job-context/{jobId}/comments/{commentId}", "/job-context/{jobId}/comments",
                  "/job-context/{jobId}/mentionable-users", "/job-context/{jobId}"}));
    // The query is trimmed; path text is matched with its case ignored.
    EXPECT_EQ(paths_of(find_routes(" \t/Cockpit/ \n", 40, no_probes)),
              (std::vector<std::string>{"/cockpit/{laboratoryId}/activeExperiment",
                                        "/cockpit/{laboratoryId}",
                                        "/cockpit/experiment/{experimentId}/finalize",
                                        "/cockpit/experiment/{experimentId}/pause"}));
    // A lower-case query still finds the camel-cased path, and it matches nothing else.
    EXPECT_EQ(paths_of(find_routes("activeexperiment", 40, no_probes)),
              (std::vector<std::string>{"/cockpit/{laboratoryId}/activeExperiment"}));
    // A count tied to the catalogue: "Orientation" matches 22 routes.
    EXPECT_EQ(find_routes("Orientation", 40, no_probes).size(), 22U);
    EXPECT_TRUE(find_routes("no route has this", 40, no_probes).empty());
}

// An empty or whitespace-only query matches every route, so the limit alone decides how many of
// the first routes are returned. The catalogue holds 154 routes, so a limit of 500 returns them
// all, and a limit of 0 returns none.
TEST(FindRoutesTest, LimitCutsTheListAndAnEmptyQueryListsTheFirstRoutes) {
    const std::vector<std::string> no_probes;
    const std::vector<std::string> first_three = {"/activation-engine", "/alphafold/results",
                                                  "/alphafold"};
    EXPECT_EQ(paths_of(find_routes("", 3, no_probes)), first_three);
    EXPECT_EQ(paths_of(find_routes(" ", 3, no_probes)), first_three);
    EXPECT_EQ(find_routes("", 500, no_probes).size(), 154U);
    EXPECT_EQ(find_routes("", 40, no_probes).size(), 40U);
    EXPECT_TRUE(find_routes("", 0, no_probes).empty());
    EXPECT_EQ(paths_of(find_routes("users/", 2, no_probes)),
              (std::vector<std::string>{"/users/current", "/users/details"}));
}

// A route is verified only when its path equals a probe path byte for byte. "/Projects" differs in
// case and "/laboratories/" has a trailing slash, so neither verifies anything. Verified routes
// come out in catalogue order, not probe order.
TEST(FindRoutesTest, VerifiedWhenThePathIsExactlyAProbesPath) {
    const std::vector<std::string> probes = {"/users/current", "/analysis/jobs", "/Projects",
                                             "/laboratories/"};
    std::vector<std::pair<std::string, bool>> found;
    for (const auto& summary : find_routes("", 200, probes)) {
        if (summary.verified) found.emplace_back(summary.path, true);
    }
    EXPECT_EQ(found, (std::vector<std::pair<std::string, bool>>{{"/analysis/jobs", true},
                                                                {"/users/current", true}}));

    // The third "/users/" match is a placeholder route, and it stays unverified because no probe
    // equals its pattern.
    const auto users = find_routes("/users/", 40, probes);
    ASSERT_GE(users.size(), 3U);
    EXPECT_EQ(users[0].path, "/users/current");
    EXPECT_TRUE(users[0].verified);
    EXPECT_EQ(users[2].path, "/users/email/{emailAddress}");
    EXPECT_FALSE(users[2].verified);
}

// The methods appear sorted, and to_json writes its keys in the order path, methods, capability,
// verified. dump() is compared as a whole string, so that key order must hold.
TEST(FindRoutesTest, SummaryCarriesTheRoutesMethodsAndIsWrittenInItsKeyOrder) {
    const std::vector<std::string> probes = {"/hubs"};
    const auto found = find_routes("/hubs", 40, probes);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0], (RouteSummary{"/hubs", {"DELETE", "GET", "POST", "PUT"}, "other", true}));
    EXPECT_EQ(found[0].to_json().dump(),
              R"({"path":"/hubs","methods":["DELETE","GET","POST","PUT"],)"
              R"("capability":"other","verified":true})");
}

}  // namespace
}  // namespace korvane::mcp::proxy
