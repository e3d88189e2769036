// Build-time check of the compiled-in route catalogue (or of the document
// named on the command line): it reads with the application's own reader,
// every route is well formed, and the totals are those of the catalogue this
// version was written for, so a lost or changed row stops the build.
//
//   korvane_check_catalogue [routes.json]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mcp/manifest.h"

namespace {

namespace manifest = korvane::mcp::manifest;

using Counts = std::map<std::string, int>;

// Each route adds one to every method it lists, so these counts sum to 230 against 154 routes.
const Counts kMethods{{"GET", 120}, {"POST", 49}, {"DELETE", 25}, {"PUT", 25}, {"PATCH", 11}};
// Counted once per method-and-effect pair; they also sum to 230, as they must when every route's
// effects match its methods.
const Counts kEffects{{"read", 103}, {"write", 117}, {"read_but_grants", 10}};
// Doubles as the list of known capabilities; each route has exactly one, so these sum to kRoutes
// (154).
const Counts kCapabilities{{"other", 59},   {"files", 25},        {"orientation", 22},
                           {"jobs", 15},    {"environments", 10}, {"projects", 9},
                           {"sessions", 8}, {"templates", 6}};
constexpr std::size_t kRoutes = 154;

// Joins the counts in the map's key order, e.g. {GET 2, POST 1} gives "GET 2, POST 1".
std::string describe(const Counts& counts) {
    std::string out;
    for (const auto& [name, count] : counts) {
        out += (out.empty() ? "" : ", ") + name + " " + std::to_string(count);
    }
    return out;
}

// Adds one problem line when any key or count differs, including a key present in only one of the
// two maps.
void expect_counts(std::vector<std::string>& problems, const char* what, const Counts& found,
                   const Counts& wanted) {
    if (found != wanted) {
        problems.push_back(std::string(what) + ": " + describe(found) + " (expected " +
                           describe(wanted) + ")");
    }
}

// Exactly 40 characters from 0-9 and a-f; any upper-case digit fails.
bool is_sha(const std::string& text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What is wrong with the catalogue, one line each.
std::vector<std::string> check(const manifest::Catalogue& catalogue) {
    std::vector<std::string> problems;
    const auto problem = [&](const std::string& text) { problems.push_back(text); };
    if (!is_sha(catalogue.webapp_sha)) problem("webapp_sha is not 40 lower-case hex digits");
    if (catalogue.routes.size() != kRoutes) {
        problem(std::to_string(catalogue.routes.size()) + " routes (expected " +
                std::to_string(kRoutes) + ")");
    }
    // Tallies over all routes, compared with the expected totals after the loop.
    Counts methods, effects, capabilities;
    std::set<std::string> paths;
    for (const auto& route : catalogue.routes) {
        const std::string where = "route " + route.path + ": ";
        if (!manifest::is_plain_path(route.path)) problem(where + "not a plain path");
        // insert returns false in second when the path was already seen.
        if (!paths.insert(route.path).second) problem(where + "listed twice");
        if (!kCapabilities.contains(route.capability)) {
            problem(where + "unknown capability " + route.capability);
        }
        // An unknown capability is still tallied, so it also shows in the capability totals.
        ++capabilities[route.capability];
        if (route.methods.empty()) problem(where + "no methods");
        std::set<std::string> listed;
        for (std::size_t i = 0; i < route.methods.size(); ++i) {
            const auto& method = route.methods[i];
            if (!kMethods.contains(method)) problem(where + "unknown method " + method);
            // Strictly ascending order rejects both disorder and repeats: ["GET","GET"] fails
            // because "GET" < "GET" is false, and ["POST","GET"] fails too.
            if (i > 0 && !(route.methods[i - 1] < method)) {
                problem(where + "methods not sorted or repeated");
            }
            listed.insert(method);
            ++methods[method];
        }
        std::set<std::string> with_effect;
        for (const auto& [method, effect] : route.effects) {
            with_effect.insert(method);
            if (!kEffects.contains(effect)) problem(where + "unknown effect " + effect);
            ++effects[effect];
        }
        // Reports an effect given for an unlisted method, or a listed method with no effect.
        if (with_effect != listed) problem(where + "effects do not match the methods");
    }
    expect_counts(problems, "methods", methods, kMethods);
    expect_counts(problems, "effects", effects, kEffects);
    expect_counts(problems, "capabilities", capabilities, kCapabilities);
    return problems;
}

}  // namespace

int main(int argc, char** argv) {
    std::string text;
    std::string name = "routes.json";
    // With a file argument the file is read whole in binary; with none the compiled-in text is
    // checked.
    if (argc == 2) {
        name = argv[1];
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "korvane_check_catalogue: cannot read %s\n", name.c_str());
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (argc == 1) {
        text = std::string(manifest::catalogue_text());
    } else {
        std::fprintf(stderr, "usage: korvane_check_catalogue [routes.json]\n");
        return 2;
    }
    // Routes are checked only when the document reads; otherwise the reader's error is printed.
    const auto catalogue = manifest::read_catalogue(text);
    if (!catalogue) {
        std::fprintf(stderr, "korvane_check_catalogue: %s does not read: %s\n", name.c_str(),
                     catalogue.error().c_str());
        return 1;
    }
    const auto problems = check(*catalogue);
    for (const auto& text_of_problem : problems) {
        std::fprintf(stderr, "korvane_check_catalogue: %s: %s\n", name.c_str(),
                     text_of_problem.c_str());
    }
    // Every problem is printed before exiting with 1; a usage error exits with 2.
    return problems.empty() ? 0 : 1;
}
