// The named routes: the laboratory-API path and method of each tool that
// calls the laboratory API by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::mcp::routes {

// Method code 0 is GET; 1 and 2 stand for the two writing methods, which this
// version never sends.
inline constexpr std::uint8_t kGet = 0;

struct NamedRoute {
    std::string_view tool;
    std::uint8_t method = kGet;
    // Below the laboratory API's base; "{id}" stands for the project id.
    std::string_view path;

    bool operator==(const NamedRoute&) const = default;
};

// A route with its id filled in.
struct RoutePath {
    std::uint8_t method = kGet;
    std::string path;

    bool operator==(const RoutePath&) const = default;
};

// The route of exactly this tool name (case counts); none for any other name.
std::optional<NamedRoute> route_for(std::string_view tool);

// The tool's method and path, with every "{id}" replaced by the id encoded as
// one path segment. None when the tool has no route, or its path takes an id
// and none (or an empty one) is given; a path without "{id}" ignores the id.
std::optional<RoutePath> path_for(std::string_view tool, std::optional<std::string_view> id);

}  // namespace korvane::mcp::routes
