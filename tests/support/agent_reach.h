// What agent access may ever ask of Quarn, judged from a request as the local
// Quarn received it: the tests' and the fuzzer's common rule.
#pragma once

#include <string_view>

#include "encoding.h"
#include "mcp/internal.h"
#include "mcp/manifest.h"
#include "mcp/proxy.h"

namespace korvane::testing {

enum class AgentReach {
    // Never sent by agent access.
    None,
    // A read of a catalogued route of the web app's internal API.
    InternalRead,
    // The same, for a route whose read grants access (sent only when approved).
    InternalGrant,
    // A named route of the laboratory API, with the laboratory key.
    Laboratory,
};

// `path` is the request's path as received, still encoded.
inline AgentReach agent_reach(std::string_view method, std::string_view path) {
    if (method != "GET") return AgentReach::None;
    if (path.starts_with(mcp::internal::kBasePath)) {
        const auto effect =
            mcp::proxy::effect_of("GET", path.substr(mcp::internal::kBasePath.size()));
        if (!effect || *effect == mcp::proxy::Effect::Write) return AgentReach::None;
        return *effect == mcp::proxy::Effect::ReadButGrants ? AgentReach::InternalGrant
                                                            : AgentReach::InternalRead;
    }
    if (path == "/v0/lab/status" || path == "/v0/lab/upload-location")
        return AgentReach::Laboratory;
    constexpr std::string_view kProjects = "/v0/projects/";
    if (!path.starts_with(kProjects)) return AgentReach::None;
    // One segment: the project id, once its escapes are decoded, stays
    // inside it however loosely a server reads it.
    const std::string_view id = path.substr(kProjects.size());
    const bool one_segment = !id.empty() && id.find('/') == std::string_view::npos &&
                             mcp::manifest::is_plain_segment(percent_decode(id));
    return one_segment ? AgentReach::Laboratory : AgentReach::None;
}

}  // namespace korvane::testing
