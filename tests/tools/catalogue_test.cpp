/*
 * Tests the compiled-in route catalogue. catalogue() gives one shared parsed Catalogue.
 * read_catalogue returns a Catalogue or an error naming the member that is missing or mistyped.
 * catalogue_or_stop ends the process on a document that does not read. The build's
 * korvane_check_catalogue program is run as a child on damaged copies of the document. edited
 * makes each damaged copy by parsing catalogue_text(), applying one change and dumping the result.
 * is_plain_path and is_plain_segment are checked on paths that could name another resource once
 * decoded, escaped or cut at a parameter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/manifest.h"
#include "support/test_support.h"

namespace korvane::mcp::manifest {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

TEST(CatalogueTest, CompiledInDocumentReadsInCatalogueOrder) {
    const Catalogue& first = catalogue();
    // ASSERT stops the test before the indexing below could go out of range.
    ASSERT_EQ(first.routes.size(), 154U);
    EXPECT_EQ(first.webapp_sha.size(), 40U);
    EXPECT_EQ(first.routes.front(),
              (Route{"/activation-engine", {"POST"}, "other", {{"POST", "write"}}}));
    // Index 78 is the 79th route. Routes are compared whole, which also checks that methods and
    // effects keep their document order.
    EXPECT_EQ(first.routes[78],
              (Route{"/hubs",
                     {"DELETE", "GET", "POST", "PUT"},
                     "other",
                     {{"DELETE", "write"}, {"GET", "read"}, {"POST", "write"}, {"PUT", "write"}}}));
    EXPECT_EQ(first.routes.back(),
              (Route{"/vm/job/{templateSlotNumber}", {"POST"}, "other", {{"POST", "write"}}}));
}

// Eight threads make their first call to catalogue() at the same moment. Every one of them must
// get the same address.
TEST(CatalogueTest, ConcurrentFirstUsersShareOneCatalogue) {
    constexpr int kThreads = 8;
    std::vector<const Catalogue*> seen(kThreads);
    // The count equals the number of threads, so none calls catalogue() until all have arrived.
    std::latch start(kThreads);
    {
        // The jthreads join as they leave this block, so seen is complete before it is checked.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is captured by value, and each thread writes only its own slot of seen.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = &catalogue();
            });
        }
    }
    for (const auto* one : seen)
        EXPECT_EQ(one, &catalogue());
}

// The compiled-in document with one change made to it.
std::string edited(const std::function<void(ordered_json&)>& change) {
    // ordered_json keeps members in document order, so the dump differs from the original only by
    // the change.
    auto document = ordered_json::parse(catalogue_text());
    change(document);
    return document.dump();
}

TEST(CatalogueTest, ReaderNamesWhatIsMissingOrMistyped) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Route numbers in errors count from 1: routes[2] is "route 3" and routes[153] is "route 154".
    // An empty error checks only that reading fails, as for text that is not JSON.
    const std::vector<Case> cases = {
        {"not JSON", "{\"routes\": [", ""},
        {"text after the document", edited([](auto&) {}) + " x", ""},
        {"an array", "[]", "not a JSON object"},
        {"no webapp_sha", edited([](auto& d) { d.erase("webapp_sha"); }),
         "the catalogue: missing \"webapp_sha\""},
        {"webapp_sha a number", edited([](auto& d) { d["webapp_sha"] = 7; }),
         "the catalogue: \"webapp_sha\" is not a string"},
        {"no routes", edited([](auto& d) { d.erase("routes"); }), "missing \"routes\""},
        {"routes an object", edited([](auto& d) { d["routes"] = ordered_json::object(); }),
         "\"routes\" is not an array"},
        {"a route without a path", edited([](auto& d) { d["routes"][2].erase("path"); }),
         "route 3: missing \"path\""},
        {"a route without methods", edited([](auto& d) { d["routes"][0].erase("methods"); }),
         "route 1: missing \"methods\""},
        {"a method that is not text", edited([](auto& d) { d["routes"][0]["methods"][0] = 1; }),
         "route 1: a method is not a string"},
        {"a route without a capability",
         edited([](auto& d) { d["routes"][153].erase("capability"); }),
         "route 154: missing \"capability\""},
        {"a route without effects", edited([](auto& d) { d["routes"][1].erase("effects"); }),
         "route 2: missing \"effects\""},
        {"effects as a list", edited([](auto& d) { d["routes"][1]["effects"] = {"read"}; }),
         "route 2: \"effects\" is not an object"},
        {"an effect that is not text",
         edited([](auto& d) { d["routes"][1]["effects"]["GET"] = true; }),
         "route 2: an effect is not a string"},
        {"a route that is not an object", edited([](auto& d) { d["routes"][4] = "/x"; }),
         "route 5: not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_catalogue(c.text);
        ASSERT_FALSE(read.has_value());
        // Only cases with a pinned message compare it.
        if (!c.error.empty()) {
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(CatalogueTest, ReaderIgnoresMembersItDoesNotUse) {
    // Members the reader does not use are removed or added here, and the routes it yields must
    // still equal the compiled-in ones.
    const auto read = read_catalogue(edited([](auto& d) {
        d.erase("base_path");
        d.erase("generated_by");
        d["routes"][0].erase("source");
        d["routes"][0]["deprecated"] = true;
        d["future"] = {1, 2};
    }));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->routes, catalogue().routes);
}

TEST(CatalogueDeathTest, DocumentThatDoesNotReadStopsTheProcess) {
    // EXPECT_DEATH runs the call in a child process and matches what it writes to standard error.
    EXPECT_DEATH(catalogue_or_stop(R"({"routes": []})"),
                 "routes.json is generated and must parse: the catalogue: missing \"webapp_sha\"");
}

// Runs the build's catalogue check on a document; its exit status and what
// it wrote.
std::pair<int, std::string> run_check(const std::string& document) {
    testing::TempDir dir;
    const auto file = dir.path() / "routes.json";
    testing::write_file(file, document);
    // 2>&1 merges standard error into the pipe, so a complaint is found whichever stream it goes
    // to.
    const std::string command =
        (testing::bin_dir() / "korvane_check_catalogue").string() + " " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "cannot start the check"};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    // pclose returns a wait status and not the exit code. It is 0 exactly when the check exited
    // with 0, which is the only comparison the test makes.
    return {::pclose(pipe), output};
}

TEST(CatalogueCheckTest, BuildCheckPassesTheDocumentAndStopsEveryKindOfDamage) {
    // The unchanged document must pass.
    EXPECT_EQ(run_check(std::string(catalogue_text())).first, 0);

    struct Case {
        const char* name;
        std::string text;
        std::string complaint;
    };
    // Removing routes[40] leaves 153 of 154. Copying routes[0] over routes[1] lists
    // /activation-engine twice. Each complaint only needs to appear somewhere in the output.
    const std::vector<Case> cases = {
        {"does not read", "{", "does not read"},
        {"a row lost", edited([](auto& d) { d["routes"].erase(d["routes"].begin() + 40); }),
         "153 routes (expected 154)"},
        {"a row given twice", edited([](auto& d) { d["routes"][1] = d["routes"][0]; }),
         "route /activation-engine: listed twice"},
        {"an effect changed", edited([](auto& d) { d["routes"][54]["effects"]["GET"] = "read"; }),
         "effects: read 104, read_but_grants 9, write 117"},
        {"an effect misspelt",
         edited([](auto& d) { d["routes"][54]["effects"]["GET"] = "read-but-grants"; }),
         "unknown effect read-but-grants"},
        {"methods out of order", edited([](auto& d) {
             // GET before DELETE is out of order.
             d["routes"][3]["methods"] = {"GET", "DELETE", "PATCH"};
         }),
         "methods not sorted or repeated"},
        {"a method without an effect",
         edited([](auto& d) { d["routes"][3]["effects"].erase("PATCH"); }),
         "effects do not match the methods"},
        {"a capability renamed", edited([](auto& d) { d["routes"][0]["capability"] = "jobs"; }),
         "capabilities: environments 10, files 25, jobs 16"},
        {"a pattern that is not plain",
         edited([](auto& d) { d["routes"][0]["path"] = "/a/../activation-engine"; }),
         "not a plain path"},
        {"webapp_sha upper case", edited([](auto& d) { d["webapp_sha"] = std::string(40, 'A'); }),
         "webapp_sha is not 40 lower-case hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, output] = run_check(c.text);
        // Every damaged document must fail and must name its fault.
        EXPECT_NE(status, 0);
        EXPECT_NE(output.find(c.complaint), std::string::npos) << output;
    }
}

TEST(PlainPathTest, RefusesWhatCouldNameAnotherResource) {
    struct Case {
        std::string path;
        bool plain;
    };
    // Dot-like segments that are neither "." nor ".." are plain. For example, "/%252e%252e%252e"
    // decodes twice to three dots. Escapes that decode to ".", "..", a separator, an overlong form
    // or an invalid byte are refused, as are controls, spaces, "?", "#" and text that is not
    // UTF-8.
    const std::vector<Case> cases = {
        {"/users/current", true},
        {"/", true},
        {"/a/b.c/..d/...", true},
        {"/%2e%2e%2e", true},
        {"/projects/50%25", true},
        {"/projects/RVEU:2026:00042", true},
        {"/caf\xC3\xA9", true},
        {"", false},
        {"users/current", false},
        {" /users/current", false},
        {"/users/./current", false},
        {"/users/..", false},
        {"/users/%2E", false},
        {"/users/.%2e/x", false},
        {"/users/%2E%2e", false},
        {"/users/%c0%ae%2e/x", false},  // an overlong "." then "."
        {"/users/%C0%AF", false},       // an overlong "/"
        {"/users/%c1%9c", false},       // an overlong "\"
        {"/users/%ff", false},          // no character at all
        {"/caf%C3%A9", true},
        {"/users/current?x=1", false},
        {"/users/current#top", false},
        {"/users\\current", false},
        {"/users/cur rent", false},
        {"/users/current\t", false},
        {"/users/current\n", false},
        {std::string("/users/\0current", 15), false},
        {"/users/\x7F", false},
        {"/users/\xC2\x85", false},        // U+0085, a control and a space
        {"/users/\xC2\x9F", false},        // U+009F
        {"/users/\xC2\xA0x", false},       // no-break space
        {"/users/\xE3\x80\x80x", false},   // ideographic space
        {"/users/\xE2\x80\xA8x", false},   // line separator
        {"/users/\xFF", false},            // not UTF-8
        {"/%252e%252e%252e", true},        // three dots, however often decoded
        {"/users/%2525", true},            // a per cent sign escaped twice
        {"/users/%25c0%25ae", false},      // an overlong "." once decoded twice
        {"/users/%25ff", false},           // no character once decoded twice
        {"/users/%2525c0%2525af", false},  // an overlong "/" after three decodings
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_path(c.path), c.plain) << c.path;
    }
}

// Each escaping once more, as `layers` servers in a row would write it.
std::string escaped(std::string text, int layers) {
    for (int i = 0; i < layers; ++i) {
        std::string out;
        for (const char c : text) {
            if (c == '%') {
                out += "%25";
            } else if (c == ';') {
                out += "%3B";
            } else {
                out += c;
            }
        }
        text = std::move(out);
    }
    return text;
}

// A segment's readings are bounded: a real name has a handful, and one with
// more is refused without being explored further, whatever it spells.
TEST(PlainPathTest, ASegmentWithMoreReadingsThanARealNameIsRefused) {
    // Escaped three times, with parameters at three depths and a full-width
    // letter: some twenty readings, none a dot or a separator.
    const std::string busy =
        "x" + escaped(";", 3) + "y" + escaped(";", 2) + "z" + escaped(";", 1) + "\xEF\xBD\x97;v";
    // The path and the bare segment must give the same answer.
    EXPECT_TRUE(is_plain_path("/metrics/" + busy)) << busy;
    EXPECT_TRUE(is_plain_segment(busy)) << busy;

    // An ordinary letter behind a hundred layers of escapes.
    EXPECT_FALSE(is_plain_path("/metrics/" + escaped("%41", 100)));
    // Parameters that each decoding brings forward, twenty deep: every cut
    // and every decoding of it is another reading.
    std::string deep;
    // Builds "p20" followed by ";" escaped 20 times, and so on down to "p1" followed by ";"
    // escaped once.
    for (int depth = 20; depth > 0; --depth)
        deep += "p" + std::to_string(depth) + escaped(";", depth);
    EXPECT_FALSE(is_plain_path("/metrics/" + deep + ";q"));
}

// The segment rule alone, as the project id check uses it on a whole id:
// there a "/" or "\" as written is a separator too.
TEST(PlainPathTest, ASegmentHoldsNoSeparatorAsWrittenEither) {
    // An empty segment is plain. A "/" or "\" as written, a dot segment even behind a parameter,
    // and invalid UTF-8 are not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"RVEU:2026:00042", true},
        {"caf\xC3\xA9;v=1", true},
        {"a/b", false},
        {"a\\b", false},
        {"..", false},
        {"..;x", false},
        {"a\xEF\xBC\x8F"
         "b",
         false},
        {"\xFF", false},
    };
    for (const auto& [segment, plain] : cases) {
        EXPECT_EQ(is_plain_segment(segment), plain) << segment;
    }
}

}  // namespace
}  // namespace korvane::mcp::manifest
