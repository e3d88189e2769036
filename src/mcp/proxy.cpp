/*
 * Decides locally whether a proxied call may go out. A path is split into segments and matched
 * against the catalogue's route patterns in order, and the first matching route's per-method
 * effect classifies the call. Writes are refused, and only GET is handed to the internal client.
 * The route search reads the same catalogue: it filters by substring and marks routes whose path
 * appears among the probe paths. Every refusal is a NotAllowed tool error whose hint says no
 * request was made.
 */
#include "mcp/proxy.h"

#include <algorithm>
#include <optional>

#include "mcp/manifest.h"
#include "text.h"

namespace korvane::mcp::proxy {
namespace {

// Shared closing sentence of the refusal hints.
constexpr std::string_view kNoRequest = "No request was made.";

// The segments of a path or a route pattern: leading and trailing "/"
// stripped, then split on "/".
std::vector<std::string_view> segments(std::string_view path) {
    // An empty path or one of only slashes gives one empty segment, so "/" matches a route written
    // "/" and nothing else.
    const auto first = path.find_first_not_of('/');
    if (first == std::string_view::npos) return {""};
    // find_last_not_of cannot return npos here, because first already found a non-slash; "/a/b/"
    // becomes "a/b".
    path = path.substr(first, path.find_last_not_of('/') - first + 1);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        // substr clamps an npos end to the rest of the view. Inner empty segments are kept: "a//b"
        // gives a, "", b.
        out.push_back(path.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

bool is_rest_placeholder(std::string_view segment) {
    // For example, "{rest...}" is a rest placeholder and "{id}" is not.
    return segment.size() >= 4 && segment.front() == '{' && segment.ends_with("...}");
}

bool is_placeholder(std::string_view segment) {
    // Checked only after the rest form, so it covers any other braced segment, including "{}".
    return segment.starts_with('{') && segment.ends_with('}');
}

bool matches(std::string_view pattern, const std::vector<std::string_view>& path) {
    const auto wanted = segments(pattern);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // A rest placeholder needs at least one path segment at its position and ends the
        // comparison, ignoring any pattern segments after it. /files/{p...} matches /files/a/b but
        // not /files.
        if (is_rest_placeholder(wanted[i])) return i < path.size();
        if (i >= path.size()) return false;
        if (is_placeholder(wanted[i])) {
            // A placeholder takes any non-empty segment: /a/{id}/b rejects /a//b.
            if (path[i].empty()) return false;
        } else if (path[i] != wanted[i]) {
            return false;
        }
    }
    // Without a rest placeholder the counts must be equal: /jobs/{id} does not match
    // /jobs/1/output.
    return wanted.size() == path.size();
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

ToolError not_allowed(std::string message, std::string hint) {
    return ToolError(ErrorKind::NotAllowed, std::move(message)).with_hint(std::move(hint));
}

}  // namespace

std::string_view wire_name(Effect effect) {
    switch (effect) {
        case Effect::Read:
            return "read";
        case Effect::Write:
            return "write";
        case Effect::ReadButGrants:
            return "read_but_grants";
    }
    // Reached only for a value outside the enumerators, which is named write.
    return "write";
}

Result<Effect> effect_of(std::string_view method, std::string_view path) {
    // Upper-cased once, so "get" and "GET" find the same effects key and the messages use one
    // spelling.
    const std::string upper = text::ascii_upper(method);
    if (!manifest::is_plain_path(path)) {
        return std::unexpected(not_allowed(
            std::string(path) + " is not a plain path.",
            "Write the path from its leading / with no . or .. segments, no \\, and no ? or # "
            "(pass query parameters separately). No request was made."));
    }
    // An empty path cannot get here: a plain path begins with "/".
    const auto wanted = segments(path);
    const auto& routes = manifest::catalogue().routes;
    // The first match wins, so catalogue order decides between overlapping patterns such as a
    // literal segment and a placeholder.
    const auto route = std::find_if(routes.begin(), routes.end(), [&](const manifest::Route& r) {
        return matches(r.path, wanted);
    });
    if (route == routes.end()) {
        return std::unexpected(not_allowed(
            std::string(path) + " is not a route this uploader knows.",
            "Use quarn_find_routes to see what is available. " + std::string(kNoRequest)));
    }
    // The lookup uses the upper-cased method, so only upper-case keys in effects can match.
    const auto effect = route->effects.find(upper);
    if (effect == route->effects.end()) {
        return std::unexpected(not_allowed(
            upper + " is not allowed on " + std::string(path) + ".",
            "That route accepts " + joined(route->methods) + ". " + std::string(kNoRequest)));
    }
    if (effect->second == "read") return Effect::Read;
    if (effect->second == "read_but_grants") return Effect::ReadButGrants;
    // Any effect label other than the two above counts as a write and is refused by refuse_writes.
    return Effect::Write;
}

Result<void> refuse_writes(std::string_view method, std::string_view path, Effect effect,
                           std::string_view web_origin) {
    // Read and ReadButGrants both pass here.
    if (effect != Effect::Write) return {};
    return std::unexpected(
        not_allowed(text::ascii_upper(method) + " " + std::string(path) +
                        " would change Quarn, and this version can only read.",
                    "No request was made. Ask the user to do this in the Quarn web app (" +
                        std::string(web_origin) + ")."));
}

Result<void> check_before_send(std::string_view method, std::string_view path,
                               std::string_view web_origin) {
    const auto effect = effect_of(method, path);
    if (!effect) return std::unexpected(effect.error());
    // The order fixes which refusal is seen. An unknown route or method gets the catalogue
    // refusal, and a write gets the web-app pointer. Only a catalogued non-write other than GET
    // reaches the not-implemented refusal below.
    if (auto refused = refuse_writes(method, path, *effect, web_origin); !refused) return refused;
    if (text::ascii_upper(method) != "GET") {
        return std::unexpected(
            not_allowed(std::string(method) + " requests are not implemented in this version.",
                        "Only reads are sent so far; writes arrive with their bodies."));
    }
    return {};
}

Result<nlohmann::json> send(const AppConfig& config, const SessionToken& token,
                            std::string_view method, std::string_view path,
                            const internal::QueryPairs& query) {
    if (auto checked = check_before_send(method, path, config.web_origin); !checked) {
        return std::unexpected(checked.error());
    }
    // The path goes out as the caller wrote it, not in its segmented form.
    return internal::get(config, token, path, query);
}

nlohmann::ordered_json RouteSummary::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = path;
    out["methods"] = methods;
    out["capability"] = capability;
    out["verified"] = verified;
    return out;
}

std::vector<RouteSummary> find_routes(std::string_view query, std::size_t limit,
                                      std::span<const std::string> probe_paths) {
    // A query that is empty after trimming takes every route.
    const std::string wanted = text::ascii_lower(text::trim(query));
    std::vector<RouteSummary> out;
    for (const auto& route : manifest::catalogue().routes) {
        // The limit is checked before each route, so a limit of 0 returns nothing.
        if (out.size() >= limit) break;
        const bool taken = wanted.empty() ||
                           text::ascii_lower(route.path).find(wanted) != std::string::npos ||
                           text::ascii_lower(route.capability).find(wanted) != std::string::npos;
        if (!taken) continue;
        const bool verified =
            std::find(probe_paths.begin(), probe_paths.end(), route.path) != probe_paths.end();
        out.push_back({route.path, route.methods, route.capability, verified});
    }
    return out;
}

}  // namespace korvane::mcp::proxy
