/*
 * Maps tool names to laboratory-API routes through a fixed table, and fills the "{id}" placeholder
 * of a route's path with one encoded path segment. route_for is the exact lookup, and path_for
 * builds on it.
 */
#include "mcp/routes.h"

#include <array>

#include "commands/api.h"

namespace korvane::mcp::routes {
namespace {

// There are eight routes; the method codes 1 and 2 mark writing routes, which the runner refuses.
constexpr std::array<NamedRoute, 8> kNamedRoutes{{
    {"quarn_get_lab_status", kGet, "/lab/status"},
    {"quarn_get_active_project", kGet, "/lab/upload-location"},
    {"quarn_set_active_project", 1, "/lab/upload-location"},
    {"quarn_pause_upload", 2, "/lab/upload-location/pause"},
    {"quarn_get_project", kGet, "/projects/{id}"},
    {"quarn_create_project", 1, "/projects"},
    {"quarn_update_project", 2, "/projects/{id}"},
    {"quarn_trigger_job", 1, "/job/trigger/{id}"},
}};

constexpr std::string_view kId = "{id}";

}  // namespace

std::optional<NamedRoute> route_for(std::string_view tool) {
    for (const auto& route : kNamedRoutes) {
        if (route.tool == tool) return route;
    }
    return std::nullopt;
}

std::optional<RoutePath> path_for(std::string_view tool, std::optional<std::string_view> id) {
    const auto route = route_for(tool);
    if (!route) return std::nullopt;
    std::string path(route->path);
    if (path.find(kId) == std::string::npos) return RoutePath{route->method, std::move(path)};
    if (!id || id->empty()) return std::nullopt;
    // The same encoding as the laboratory API's project reads: one segment,
    // whatever the id holds.
    const std::string encoded = commands::api::encode_path_segment(*id);
    // The search resumes after the inserted text, so nothing inside the encoded id is searched
    // again for another "{id}".
    for (auto at = path.find(kId); at != std::string::npos;
         at = path.find(kId, at + encoded.size()))
        path.replace(at, kId.size(), encoded);
    return RoutePath{route->method, std::move(path)};
}

}  // namespace korvane::mcp::routes
