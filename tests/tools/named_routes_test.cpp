/*
 * Checks the lookup of tools that map to one fixed route, and the path built for each. route_for
 * accepts only exact tool names. path_for puts an id into the route's {id} as one percent-encoded
 * segment. It returns nullopt for an unknown tool, or for an id route given no id or an empty one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcp/routes.h"

namespace korvane::mcp::routes {
namespace {

TEST(NamedRoutesTest, RouteForKnowsExactlyTheNamedTools) {
    EXPECT_EQ(route_for("quarn_get_project"),
              (NamedRoute{"quarn_get_project", kGet, "/projects/{id}"}));
    EXPECT_EQ(route_for("quarn_trigger_job"),
              (NamedRoute{"quarn_trigger_job", 1, "/job/trigger/{id}"}));
    // Lookup is exact: case, a trailing space and a prefix all miss, and tools such as
    // quarn_find_routes or quarn_request have no named route.
    for (const char* other : {"Quarn_get_project", "quarn_get_project ", "quarn_get", "",
                              "quarn_request", "quarn_whoami", "quarn_find_routes"}) {
        EXPECT_EQ(route_for(other), std::nullopt) << other;
    }
}

TEST(NamedRoutesTest, PathForFillsTheIdAsOneEncodedSegment) {
    struct Case {
        std::string tool;
        std::optional<std::string> id;
        std::optional<RoutePath> expected;
    };
    // Unreserved characters and ':' pass through, as does "..". Everything else is escaped byte by
    // byte, so "a b/c" becomes "a%20b%2Fc" and '%' becomes "%25". A literal "{id}" is escaped too,
    // so it cannot appear as a placeholder in the result.
    const std::vector<Case> cases = {
        {"quarn_get_project", "RVEU:2026:00042", RoutePath{kGet, "/projects/RVEU:2026:00042"}},
        {"quarn_get_project", "a b/c", RoutePath{kGet, "/projects/a%20b%2Fc"}},
        {"quarn_get_project", "Az09-._~:", RoutePath{kGet, "/projects/Az09-._~:"}},
        {"quarn_get_project", "50%", RoutePath{kGet, "/projects/50%25"}},
        {"quarn_get_project", "..", RoutePath{kGet, "/projects/.."}},
        {"quarn_get_project", "a\\b?c#d", RoutePath{kGet, "/projects/a%5Cb%3Fc%23d"}},
        {"quarn_get_project", "caf\xC3\xA9", RoutePath{kGet, "/projects/caf%C3%A9"}},
        {"quarn_get_project", "{id}", RoutePath{kGet, "/projects/%7Bid%7D"}},
        {"quarn_get_project", std::nullopt, std::nullopt},
        {"quarn_get_project", "", std::nullopt},
        {"quarn_update_project", "P1", RoutePath{2, "/projects/P1"}},
        {"quarn_trigger_job", "j 1", RoutePath{1, "/job/trigger/j%201"}},
        {"quarn_trigger_job", std::nullopt, std::nullopt},
        // A path without an id ignores one that is given.
        {"quarn_create_project", "RVEU:2026:00042", RoutePath{1, "/projects"}},
        {"quarn_get_lab_status", std::nullopt, RoutePath{kGet, "/lab/status"}},
        {"quarn_get_active_project", "x", RoutePath{kGet, "/lab/upload-location"}},
        {"quarn_set_active_project", std::nullopt, RoutePath{1, "/lab/upload-location"}},
        {"quarn_pause_upload", "", RoutePath{2, "/lab/upload-location/pause"}},
        {"quarn_get_projects", "P1", std::nullopt},
        {"QUARN_GET_PROJECT", "P1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.id.value_or("(no id)"));
        // The view points into c.id's string, which lives as long as cases does.
        const std::optional<std::string_view> id =
            c.id ? std::optional<std::string_view>(*c.id) : std::nullopt;
        EXPECT_EQ(path_for(c.tool, id), c.expected);
    }
}

}  // namespace
}  // namespace korvane::mcp::routes
