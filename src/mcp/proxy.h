// The route proxy's decisions over the route catalogue: whether a method and
// a path form a catalogued route and what that method does there, the refusal
// of writes, and the route search. Everything here is decided locally, before
// any request is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "errors.h"
#include "mcp/internal.h"
#include "mcp/token.h"

namespace korvane::mcp::proxy {

// What a method does on a route. "read_but_grants": it only reads, but what
// it hands out gives access (share links, tokens, file contents, download
// addresses).
enum class Effect : std::uint8_t { Read, Write, ReadButGrants };

std::string_view wire_name(Effect effect);

// The effect of `method` (any ASCII case) on `path`, decided by the first
// catalogued route that matches the path. Fails, without a request, when the
// path is not plain, matches no route, or the route does not take the method.
Result<Effect> effect_of(std::string_view method, std::string_view path);

// Passes reads and reads that grant access; refuses writes, naming the web
// app at `web_origin` as the place to make the change.
Result<void> refuse_writes(std::string_view method, std::string_view path, Effect effect,
                           std::string_view web_origin);

// Everything a proxied request must pass before it may be sent: a catalogued
// route, not a write, and the method GET (any ASCII case). Sending itself
// follows only when this passes, with the path exactly as the caller wrote it.
Result<void> check_before_send(std::string_view method, std::string_view path,
                               std::string_view web_origin);

// Sends one proxied request as the signed-in user once it passes
// `check_before_send`: GET {base}{path} with `path` exactly as the caller
// wrote it and the pairs in the caller's order. Nothing is sent when a check
// fails; errors of the internal API pass through unchanged.
Result<nlohmann::json> send(const AppConfig& config, const SessionToken& token,
                            std::string_view method, std::string_view path,
                            const internal::QueryPairs& query);

// One route search hit.
struct RouteSummary {
    std::string path;
    std::vector<std::string> methods;
    std::string capability;
    // The route's path is exactly the path of a probe with a recorded
    // response shape.
    bool verified = false;

    // Keys path, methods, capability, verified.
    nlohmann::ordered_json to_json() const;
    bool operator==(const RouteSummary&) const = default;
};

// The catalogued routes whose path or capability holds `query` (trimmed, ASCII
// case ignored), in catalogue order, at most `limit` of them; an empty query
// takes every route. `probe_paths` are the paths of the response-shape probes:
// a route whose path is one of them is `verified`.
std::vector<RouteSummary> find_routes(std::string_view query, std::size_t limit,
                                      std::span<const std::string> probe_paths);

}  // namespace korvane::mcp::proxy
