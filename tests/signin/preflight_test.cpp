// The preflight: the compiled-in fingerprint document and its strict reader,
// the verdict on one answer, the report of many, and whole runs against the
// local Quarn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/manifest.h"
#include "mcp/preflight.h"
#include "quarn_fake.h"
#include "support/test_support.h"
#include "web_app.h"

namespace korvane::mcp {
namespace {

using nlohmann::json;
using preflight::Collection;
using preflight::FieldKind;
using preflight::Probe;
using preflight::Shape;
using testing::FakeReply;
using testing::QuarnFake;
using testing::wait_until;
using testing::WebApp;
using namespace std::chrono_literals;

// The ten probe paths in the order the compiled document lists them; results_of and the report
// cases rely on this order through their indexes.
const std::vector<std::string> kPaths = {
    "/users/current",     "/laboratories",          "/my-experiments",         "/projects",
    "/data-sources",      "/analysis/environments", "/analysis/job-templates", "/analysis/jobs",
    "/analysis/overview", "/analysis/sessions",
};

// ---- the document ------------------------------------------------------------

TEST(Fingerprints, TheCompiledDocumentHoldsTheProbesInOrderOnce) {
    // fingerprints hands out a reference to one parsed document, so its address is the same on
    // every call.
    const auto& probes = manifest::fingerprints();
    EXPECT_EQ(&probes, &manifest::fingerprints()) << "read once, then shared";
    std::vector<std::string> paths;
    for (const auto& probe : probes)
        paths.push_back(probe.path);
    EXPECT_EQ(paths, kPaths);
    EXPECT_EQ(probes[0].envelope,
              (std::vector<preflight::FieldCheck>{{"email", FieldKind::String}}));
    // These flags matter in the reports below: probes 1 and 3 are unconfirmed, and a Changed
    // verdict from them degrades nothing.
    EXPECT_FALSE(probes[1].confirmed);
    EXPECT_FALSE(probes[3].confirmed);
    EXPECT_TRUE(probes[4].confirmed);
    EXPECT_EQ(probes[5].params, (std::map<std::string, std::string>{
                                    {"currentPage", "1"}, {"pageSize", "5"}, {"view", "all"}}));
    EXPECT_EQ(probes[2].element.front().at, "experiments/0/component");
}

// A document to vary: one probe, with the members given.
std::string document(const std::string& probe_members, const std::string& after = "") {
    // Wraps the given members in a one-probe document whose _comment holds mixed values the reader
    // must accept and ignore; after is appended past the closing brace.
    return R"({"_comment":["anything", 1, {"x": null}], "probes":[{)" + probe_members + "}]}" +
           after;
}

// Each case either parses or fails with an exact message. Errors inside a probe are prefixed with
// its position, as probes[0] or probes[0].envelope[0]. A duplicated member is reported without a
// position. Shape and kind names are case-sensitive, and unknown members such as note or extra are
// ignored.
TEST(Fingerprints, TheReaderIsStrict) {
    const std::string base = R"("capability":"jobs","path":"/analysis/jobs","shape":"envelope")";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"minimal", document(base), std::nullopt},
        {"notes ignored", document(base + R"(,"note":{"any":[1,2]},"extra":5)"), std::nullopt},
        {"trailing white space", document(base, " \n\t"), std::nullopt},
        {"missing capability", document(R"("path":"/a","shape":"object")"),
         "probes[0]: missing member `capability`"},
        {"missing path", document(R"("capability":"c","shape":"object")"),
         "probes[0]: missing member `path`"},
        {"missing shape", document(R"("capability":"c","path":"/a")"),
         "probes[0]: missing member `shape`"},
        {"shape in other case", document(R"("capability":"c","path":"/a","shape":"Object")"),
         "probes[0]: unknown shape \"Object\""},
        {"unknown shape", document(R"("capability":"c","path":"/a","shape":"list")"),
         "probes[0]: unknown shape \"list\""},
        {"shape not text", document(R"("capability":"c","path":"/a","shape":1)"),
         "probes[0]: member `shape` must be a string"},
        {"confirmed null", document(base + R"(,"confirmed":null)"),
         "probes[0]: member `confirmed` must be a boolean"},
        {"params number", document(base + R"(,"params":{"pageSize":5})"),
         "probes[0]: params value `pageSize` must be a string"},
        {"params list", document(base + R"(,"params":["a"])"),
         "probes[0]: member `params` must be an object"},
        {"kind in other case", document(base + R"(,"envelope":[{"at":"total","kind":"Number"}])"),
         "probes[0].envelope[0]: unknown kind \"Number\""},
        {"check without at", document(base + R"(,"element":[{"kind":"string"}])"),
         "probes[0].element[0]: missing member `at`"},
        {"checks not a list", document(base + R"(,"envelope":{"at":"x","kind":"string"})"),
         "probes[0]: member `envelope` must be an array"},
        {"member twice", document(base + R"(,"path":"/other")"), "member `path` is given twice"},
        {"check member twice",
         document(base + R"(,"element":[{"at":"a","at":"b","kind":"string"}])"),
         "member `at` is given twice"},
        {"probes twice", R"({"probes":[],"probes":[]})", "member `probes` is given twice"},
        {"no probes", R"({"_comment":[]})", "missing member `probes`"},
        {"probes not a list", R"({"probes":{}})", "member `probes` must be an array"},
        {"probe not an object", R"({"probes":[1]})", "probes[0]: must be an object"},
        {"not an object", "[]", "the document must be an object"},
        {"text after the document", document(base, " x"),
         "parse error at line 1, column 120: syntax error while parsing value - invalid "
         "literal; last read: '\"envelope\"}]} x'; expected end of input"},
    };
    // Messages are compared whole. In the trailing-text case, the closing brace ends at column
    // 118, then comes a space, so the stray x sits at column 120.
    for (const auto& c : cases) {
        auto parsed = manifest::parse_fingerprints(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
            continue;
        }
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), *c.error) << c.name;
    }
}

// Absent confirmed, envelope and element fall back to false and empty. params come back in name
// order, as a std::map keeps them, not in the order the document wrote them.
TEST(Fingerprints, AbsentMembersTakeTheirDefaultsAndParamsAreHeldByName) {
    auto parsed = manifest::parse_fingerprints(
        document(R"("capability":"jobs","path":"/analysis/jobs","shape":"array","envelope":[],)"
                 R"("params":{"view":"all","pageSize":"5","currentPage":"1"})"));
    ASSERT_TRUE(parsed) << parsed.error();
    const Probe& probe = parsed->probes.at(0);
    EXPECT_FALSE(probe.confirmed);
    EXPECT_TRUE(probe.envelope.empty());
    EXPECT_TRUE(probe.element.empty());
    std::vector<std::string> names;
    for (const auto& [name, value] : probe.params)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"currentPage", "pageSize", "view"}));
}

// ---- one verdict ---------------------------------------------------------------

const Probe& probe_at(const std::string& path) {
    // A path not in the compiled document throws, which fails the test that asked for it.
    for (const auto& probe : manifest::fingerprints()) {
        if (probe.path == path) return probe;
    }
    throw std::logic_error("no probe " + path);
}

// classify gives Forbidden for 401 and 403, and Gone for 404 and 405. Other statuses outside 2xx
// give Unreachable, including 0, 302, 402 and 429. On 200 the shape and field checks decide. total
// passes as 3 or as 13.5 but not as null or text. An empty items array gives Skipped. A null
// answer with 204 fails the shape like any other wrong shape.
TEST(Verdicts, FollowTheStatusTheShapeAndTheChecks) {
    struct Case {
        std::string path;
        std::uint16_t status;
        json answer;
        Verdict verdict;
    };
    const json jobs_item = {{"id", "j1"}};
    const std::vector<Case> cases = {
        {"/analysis/jobs", 200, {{"total", 3}, {"items", json::array({jobs_item})}}, Verdict::Ok},
        {"/analysis/jobs",
         200,
         {{"total", 13.5}, {"items", json::array({jobs_item})}},
         Verdict::Ok},
        {"/analysis/jobs", 200, {{"total", 3}, {"items", json::array()}}, Verdict::Skipped},
        {"/analysis/jobs",
         200,
         {{"total", 3}, {"items", json::array({{{"id", 7}}})}},
         Verdict::Changed},
        {"/analysis/jobs", 200, {{"total", 3}, {"items", json::array({1})}}, Verdict::Changed},
        {"/analysis/jobs", 200, {{"total", nullptr}, {"items", json::array()}}, Verdict::Changed},
        {"/analysis/jobs", 200, {{"total", "3"}, {"items", json::array()}}, Verdict::Changed},
        {"/analysis/jobs", 200, json::array(), Verdict::Changed},
        {"/analysis/jobs", 200, json(nullptr), Verdict::Changed},
        {"/analysis/overview", 200, {{"total", 3}, {"items", json::array()}}, Verdict::Ok},
        {"/analysis/overview", 200, {{"total", 3}}, Verdict::Changed},
        {"/analysis/overview", 200, {{"total", 3}, {"items", json::object()}}, Verdict::Changed},
        {"/my-experiments", 200, {{"experiments", json::array()}}, Verdict::Skipped},
        {"/my-experiments",
         200,
         {{"experiments", json::array({{{"component", "c"}}})}},
         Verdict::Ok},
        {"/my-experiments", 200, {{"experiments", json::object()}}, Verdict::Changed},
        {"/users/current", 200, {{"email", "a@b"}}, Verdict::Ok},
        {"/users/current", 200, {{"email", nullptr}}, Verdict::Changed},
        {"/laboratories", 200, json::object(), Verdict::Changed},
        {"/laboratories", 204, json(nullptr), Verdict::Changed},
        {"/laboratories", 200, json::array(), Verdict::Ok},
        {"/laboratories", 401, json(nullptr), Verdict::Forbidden},
        {"/laboratories", 403, json(nullptr), Verdict::Forbidden},
        {"/laboratories", 404, json(nullptr), Verdict::Gone},
        {"/laboratories", 405, json(nullptr), Verdict::Gone},
        {"/laboratories", 402, json(nullptr), Verdict::Unreachable},
        {"/laboratories", 429, json(nullptr), Verdict::Unreachable},
        {"/laboratories", 500, json(nullptr), Verdict::Unreachable},
        {"/laboratories", 503, json(nullptr), Verdict::Unreachable},
        {"/laboratories", 302, json(nullptr), Verdict::Unreachable},
        {"/laboratories", 0, json(nullptr), Verdict::Unreachable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preflight::classify(probe_at(c.path), c.status, c.answer), c.verdict)
            << c.path << " " << c.status << " " << c.answer.dump();
    }
}

// walk splits the path on '/' and uses each part as a member name on objects or as an index on
// arrays. An index may carry one leading '+' or leading zeros. A '-', a space, a second '+' or a
// value past 64 bits finds nothing. "/" is two empty names, reaching the inner "" member. The
// empty path is one empty name, not the whole answer.
TEST(Verdicts, WalkFollowsMembersAndIndexes) {
    const json answer = {
        {"items", json::array({{{"name", "n"}}, 2})}, {"", {{"", "empty"}}}, {"0", "zero"}};
    struct Case {
        std::string path;
        std::optional<json> found;
    };
    const std::vector<Case> cases = {
        {"items/0/name", json("n")},
        {"items/+1", json(2)},
        {"items/1", json(2)},
        {"items/2", std::nullopt},
        {"items/-1", std::nullopt},
        {"items/++1", std::nullopt},
        {"items/ 1", std::nullopt},
        {"items/01", json(2)},
        {"items/18446744073709551616", std::nullopt},
        {"items/0/name/x", std::nullopt},
        {"0", json("zero")},
        {"Items", std::nullopt},
        {"/", json("empty")},
        {"", json{{"", "empty"}}},
        {"items", answer["items"]},
    };
    for (const auto& c : cases) {
        const json* found = preflight::walk(answer, c.path);
        EXPECT_EQ(found ? std::optional<json>(*found) : std::nullopt, c.found) << c.path;
    }
    // The result depends on the array the path's index points into: WithElements if it holds an
    // element, Empty if it is an empty array, and NoArray if that value is missing or is not an
    // array.
    EXPECT_EQ(preflight::first_element_collection(answer, "items/0/name"),
              Collection::WithElements);
    EXPECT_EQ(preflight::first_element_collection(json{{"items", json::array()}}, "items/0/name"),
              Collection::Empty);
    EXPECT_EQ(preflight::first_element_collection(json{{"items", 3}}, "items/0/name"),
              Collection::NoArray);
    EXPECT_EQ(preflight::first_element_collection(json::object(), "items/0/name"),
              Collection::NoArray);
    EXPECT_EQ(preflight::first_element_collection(json::array({1}), "name"),
              Collection::WithElements);
    EXPECT_EQ(preflight::first_element_collection(json::array(), "0/name"), Collection::Empty);
}

// ---- the report ------------------------------------------------------------------

std::vector<ProbeResult> results_of(const std::vector<Verdict>& verdicts) {
    // Pairs each verdict with the compiled probe at the same index, so a shorter list covers only
    // the first probes.
    std::vector<ProbeResult> results;
    const auto& probes = manifest::fingerprints();
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        results.push_back({probes[i].path, probes[i].capability, verdicts[i], probes[i].confirmed});
    }
    return results;
}

// summarise copies the results into the report. Forbidden, Unreachable, Skipped and an unconfirmed
// Changed degrade nothing, and each degraded capability is named once. The core fails when
// orientation is degraded, or when enough results are Gone: seven Gone leaves it standing, while
// eight fails it.
TEST(Reports, SumUpWhichCapabilitiesDegradedAndWhetherTheCoreFailed) {
    using V = Verdict;
    struct Case {
        std::string name;
        std::vector<Verdict> verdicts;
        std::vector<std::string> degraded;
        bool core_failed;
    };
    const std::vector<Case> cases = {
        {"all ok", std::vector<V>(10, V::Ok), {}, false},
        {"none", {}, {}, false},
        {"unconfirmed changed", {V::Ok, V::Changed, V::Ok, V::Changed}, {}, false},
        {"unconfirmed gone", {V::Ok, V::Gone}, {"orientation"}, true},
        {"confirmed changed",
         {V::Ok, V::Ok, V::Ok, V::Ok, V::Ok, V::Ok, V::Ok, V::Changed, V::Gone, V::Changed},
         {"jobs", "sessions"},
         false},
        {"forbidden and unreachable",
         {V::Forbidden, V::Unreachable, V::Forbidden, V::Unreachable, V::Skipped, V::Forbidden,
          V::Unreachable, V::Forbidden, V::Unreachable, V::Forbidden},
         {},
         false},
        {"seven gone",
         {V::Ok, V::Ok, V::Ok, V::Gone, V::Gone, V::Gone, V::Gone, V::Gone, V::Gone, V::Gone},
         {"projects", "environments", "templates", "jobs", "sessions"},
         false},
        {"eight gone",
         {V::Ok, V::Ok, V::Gone, V::Gone, V::Gone, V::Gone, V::Gone, V::Gone, V::Gone, V::Gone},
         {"projects", "environments", "templates", "jobs", "sessions"},
         true},
        {"four of five gone",
         {V::Gone, V::Gone, V::Gone, V::Gone, V::Ok},
         {"orientation", "projects"},
         true},
    };
    for (const auto& c : cases) {
        const auto results = results_of(c.verdicts);
        const Report report = preflight::summarise(results);
        EXPECT_EQ(report.results, results) << c.name;
        EXPECT_EQ(report.degraded, c.degraded) << c.name;
        EXPECT_EQ(report.core_failed, c.core_failed) << c.name;
        EXPECT_FALSE(report.inconclusive) << c.name;
    }
    // Only the exact word counts for the core.
    const Report odd = preflight::summarise({{"/users/current", "Orientation", V::Gone, true},
                                             {"/x", "orientation ", V::Gone, true},
                                             {"/y", "a", V::Ok, true},
                                             {"/z", "b", V::Ok, true}});
    EXPECT_FALSE(odd.core_failed);
    EXPECT_EQ(odd.degraded, (std::vector<std::string>{"Orientation", "orientation "}));
}

// summary_line counts the results and lists degraded as quoted strings, escaping quotes and
// backslashes. It then appends the given webapp revision and the uploader version.
TEST(Reports, TheSummaryLine) {
    Report report = preflight::summarise(results_of(std::vector<Verdict>(10, Verdict::Ok)));
    EXPECT_EQ(preflight::summary_line(report, "0123abc"),
              "agent preflight: 10 probed, degraded=[], core_failed=false, webapp=0123abc, "
              "uploader=0.4.0");
    report.degraded = {"jobs", "say \"hi\"", "back\\slash"};
    report.core_failed = true;
    EXPECT_EQ(preflight::summary_line(report, "sha"),
              "agent preflight: 10 probed, degraded=[\"jobs\", \"say \\\"hi\\\"\", "
              "\"back\\\\slash\"], core_failed=true, webapp=sha, uploader=0.4.0");
    // An inconclusive report is empty and flagged, and serializes its members in this order.
    EXPECT_EQ(preflight::inconclusive().to_json().dump(),
              R"({"results":[],"degraded":[],"core_failed":false,"inconclusive":true})");
}

// ---- whole runs --------------------------------------------------------------------

class Runs : public ::testing::Test {
  protected:
    // Points the config at the fake server and mints a token from the fake web app, parsing its
    // claims from the same text so the two agree.
    void SetUp() override {
        config.web_origin = fake.origin();
        token.text = web.mint(4'000'000'000, 1'700'000'000);
        token.claims = *SessionClaims::parse(token.text);
    }

    // Every probe request goes under the /sections/data/api prefix, so replies are registered
    // there.
    void answer(const std::string& path, FakeReply reply) {
        fake.on("GET", "/sections/data/api" + path, std::move(reply));
    }

    // Paths come back without that prefix, in the order the fake received the requests.
    std::vector<std::string> probed_paths() const {
        std::vector<std::string> paths;
        for (const auto& request : fake.requests())
            paths.push_back(request.path.substr(std::string("/sections/data/api").size()));
        return paths;
    }

    // A missing path throws, failing the test.
    static Verdict verdict_of(const Report& report, const std::string& path) {
        for (const auto& result : report.results) {
            if (result.path == path) return result.verdict;
        }
        throw std::logic_error("no result for " + path);
    }

    QuarnFake fake;
    WebApp web{fake};
    AppConfig config;
    SessionToken token;
};

// With the fake web app's default answers every probe is Ok. Eleven requests arrive: first the
// identity check at /users/current, then all ten probes including /users/current again. Each probe
// carries the token as a Bearer header and its params as a query in name order.
TEST_F(Runs, TheLocalWebAppPassesEveryProbe) {
    const Report report = preflight::run(config, token);
    ASSERT_EQ(report.results.size(), 10u);
    std::set<std::string> seen;
    for (const auto& result : report.results) {
        EXPECT_EQ(result.verdict, Verdict::Ok) << result.path;
        seen.insert(result.path);
    }
    EXPECT_EQ(seen, std::set<std::string>(kPaths.begin(), kPaths.end()));
    EXPECT_TRUE(report.degraded.empty());
    EXPECT_FALSE(report.core_failed);
    EXPECT_FALSE(report.inconclusive);
    // The identity check first and alone, then each probe once with its query.
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 11u);
    EXPECT_EQ(requests[0].target, "/sections/data/api/users/current");
    std::set<std::string> targets;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        targets.insert(requests[i].target);
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + token.text);
    }
    EXPECT_TRUE(targets.contains(
        "/sections/data/api/analysis/environments?currentPage=1&pageSize=5&view=all"));
    EXPECT_TRUE(targets.contains("/sections/data/api/analysis/jobs?currentPage=1&pageSize=5"));
    EXPECT_TRUE(targets.contains("/sections/data/api/laboratories"));
}

// jobs gets an element with uuid instead of id, so it is Changed and, being confirmed, degraded.
// laboratories gets an object where an array is expected: Changed, but unconfirmed. An HTML body
// and a 503 both give Unreachable. An empty items array gives Skipped.
TEST_F(Runs, ADriftedShapeDegradesItsCapabilityOnlyWhenConfirmed) {
    answer("/analysis/jobs",
           FakeReply::json(200, {{"total", 1}, {"items", json::array({{{"uuid", "j"}}})}}));
    answer("/laboratories", FakeReply::json(200, {{"laboratories", json::array()}}));
    answer("/analysis/sessions", FakeReply::text(200, "<!doctype html>"));
    answer("/projects", FakeReply::json(503, {}));
    answer("/data-sources", FakeReply::json(200, json::array()));
    FakeReply empty = FakeReply::json(200, {{"total", 0}, {"items", json::array()}});
    answer("/analysis/environments", empty);
    const Report report = preflight::run(config, token);
    EXPECT_EQ(verdict_of(report, "/analysis/jobs"), Verdict::Changed);
    EXPECT_EQ(verdict_of(report, "/laboratories"), Verdict::Changed);
    EXPECT_EQ(verdict_of(report, "/analysis/sessions"), Verdict::Unreachable);
    EXPECT_EQ(verdict_of(report, "/projects"), Verdict::Unreachable);
    EXPECT_EQ(verdict_of(report, "/analysis/environments"), Verdict::Skipped);
    EXPECT_EQ(verdict_of(report, "/users/current"), Verdict::Ok);
    EXPECT_EQ(report.degraded, std::vector<std::string>{"jobs"});
    EXPECT_FALSE(report.core_failed);
}

// The loop starts at index 2, so the first two probes keep their default answers, and eight Gone
// probes degrade five capabilities.
TEST_F(Runs, RoutesGoneFailTheCore) {
    // Eight routes gone, none of them orientation's.
    for (std::size_t i = 2; i < kPaths.size(); ++i)
        answer(kPaths[i], FakeReply::json(404, {}));
    Report report = preflight::run(config, token);
    EXPECT_TRUE(report.core_failed);
    EXPECT_EQ(report.degraded.size(), 5u);
    // The orientation probe gone alone fails it too.
    fake.on("GET", "/sections/data/api/*", [&](const testing::FakeRequest& request) {
        const std::string path = request.path.substr(std::string("/sections/data/api").size());
        if (path == "/laboratories") return FakeReply::json(405, {});
        return FakeReply::json(200, testing::default_internal_answer(path, web.user()));
    });
    report = preflight::run(config, token);
    EXPECT_TRUE(report.core_failed);
    EXPECT_EQ(report.degraded, std::vector<std::string>{"orientation"});
}

// The identity check gates the probes: when it fails in any way, nothing
// else is requested and the report is inconclusive.
TEST_F(Runs, AFailedIdentityCheckIsInconclusive) {
    // A 500 ms total timeout against the slow reply's 3 s delay makes the time-out case fail.
    config.internal_total_timeout = 500ms;
    FakeReply slow = FakeReply::json(200, {{"email", "a@b"}});
    slow.delay = 3s;
    // A guest address counts as a failed check, just like a missing e-mail, a non-JSON body, a 401
    // or a 500.
    const std::vector<std::pair<std::string, FakeReply>> cases = {
        {"expired", FakeReply::json(401, {})},
        {"guest", FakeReply::json(200, {{"email", "guest-1@quarn.example"}})},
        {"no e-mail", FakeReply::json(200, {{"name", "Ada"}})},
        {"not JSON", FakeReply::text(200, "<html>")},
        {"time-out", slow},
        {"server error", FakeReply::json(500, {})},
    };
    for (const auto& [name, reply] : cases) {
        // Cleared for each case so probed_paths shows only this run's requests.
        fake.clear_requests();
        answer("/users/current", reply);
        const Report report = preflight::run(config, token);
        EXPECT_EQ(report, preflight::inconclusive()) << name;
        EXPECT_EQ(probed_paths(), std::vector<std::string>{"/users/current"}) << name;
    }
}

TEST_F(Runs, SlowProbesTimeOutWhileTheOthersGoOnAndFinishFirst) {
    // Long enough for every other request to end on a busy machine; the
    // silent one runs it out.
    config.internal_total_timeout = 5s;
    // quick counts the answered fast requests; the /projects handler waits on quick_done, for up
    // to 30 s, until it reaches others.
    std::mutex mutex;
    std::condition_variable quick_done;
    std::size_t quick = 0;
    // The identity check's request, and every probe but the two slow ones.
    const std::size_t others = 1 + manifest::fingerprints().size() - 2;
    fake.on("GET", "/sections/data/api/*", [&](const testing::FakeRequest& request) {
        const std::string path = request.path.substr(std::string("/sections/data/api").size());
        if (path == "/laboratories") {
            FakeReply silent;
            // No reply ever comes, so only the 5 s total timeout ends this request, giving
            // Unreachable.
            silent.no_answer = true;
            return silent;
        }
        if (path == "/projects") {
            // Late: only once every quick one has been answered.
            std::unique_lock lock(mutex);
            quick_done.wait_for(lock, 30s, [&] { return quick == others; });
            FakeReply late = FakeReply::json(200, json::array());
            // Another 100 ms so /projects finishes clearly after the last quick reply.
            late.delay = 100ms;
            return late;
        }
        auto reply = FakeReply::json(200, testing::default_internal_answer(path, web.user()));
        std::lock_guard lock(mutex);
        ++quick;
        quick_done.notify_all();
        return reply;
    });
    const Report report = preflight::run(config, token);
    ASSERT_EQ(report.results.size(), 10u);
    EXPECT_EQ(verdict_of(report, "/laboratories"), Verdict::Unreachable);
    EXPECT_EQ(verdict_of(report, "/projects"), Verdict::Ok);
    // In the order the requests finished: the silent one last, the late one
    // after every quick one.
    EXPECT_EQ(report.results.back().path, "/laboratories");
    EXPECT_EQ(report.results[report.results.size() - 2].path, "/projects");
    EXPECT_TRUE(report.degraded.empty());
    EXPECT_FALSE(report.core_failed);
}

// Every request but the first is held until the running maximum reaches eight, then held 300 ms
// more. If nine probes were allowed at once, the maximum would reach nine during that pause.
TEST_F(Runs, NeverMoreThanEightProbesAreInFlight) {
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::vector<std::string> started;
    // Every request is held long enough for all that may start to start.
    fake.on("GET", "/sections/data/api/*", [&](const testing::FakeRequest& request) {
        const std::string path = request.path.substr(std::string("/sections/data/api").size());
        // most is raised to now with a compare-exchange loop. A failed exchange reloads seen, and
        // the loop stops once seen is at least now.
        const int now = ++in_flight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        bool identity_check = false;
        {
            std::lock_guard lock(mutex);
            started.push_back(path);
            // The first request is the identity check; it is answered at once, since no probe
            // starts before it ends.
            identity_check = started.size() == 1;
        }
        if (!identity_check) {
            // Held until eight are in flight, however slowly they come, and
            // a while more, for a ninth to show should it start too early.
            (void)wait_until([&] { return most.load() >= 8; }, 30s);
            std::this_thread::sleep_for(300ms);
        }
        --in_flight;
        return FakeReply::json(200, testing::default_internal_answer(path, web.user()));
    });
    const Report report = preflight::run(config, token);
    ASSERT_EQ(report.results.size(), 10u);
    EXPECT_EQ(most.load(), 8);
    // The identity check alone, then the probes: the last two of the
    // document wait for places.
    std::lock_guard lock(mutex);
    ASSERT_EQ(started.size(), 11u);
    EXPECT_EQ(started.front(), "/users/current");
    // Ten probes and eight places leave two that start only as places free up; a set is used
    // because those two may start in either order.
    const std::set<std::string> last_two(started.end() - 2, started.end());
    EXPECT_EQ(last_two, (std::set<std::string>{"/analysis/overview", "/analysis/sessions"}));
}

}  // namespace
}  // namespace korvane::mcp
