// The tools offered to agents, and the object of the uploader status tool,
// which answers from local state alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/records.h"

namespace korvane {
class AppState;
}

namespace korvane::mcp {
class McpState;
}

namespace korvane::mcp::tools {

// What an agent is told to ask of the user when nobody is signed in: the
// status tool's first step and the hint of every refusal for want of a
// session.
inline constexpr std::string_view kSignInStep =
    "Ask the user to sign in: in Korvane Quarn Uploader, open Agent access (the MCP mark in the "
    "title row, or Help > Agent access) and press 'Sign in to Quarn'. Signing in does not survive "
    "a restart of the app. Then call again; no reconnect is needed.";

// One tool as an MCP client sees it in the tool list.
struct ToolDescriptor {
    std::string name;
    std::string description;
    // A run-time object: its keys are sorted.
    nlohmann::json input_schema;

    // Exactly the keys name, description, inputSchema.
    nlohmann::ordered_json to_json() const;
    bool operator==(const ToolDescriptor&) const = default;
};

// Whether a stored preflight report has found that the signed-in user's
// identity can no longer be read the way this uploader expects: Quarn's core
// failed, or "orientation" (exactly) is among the degraded capabilities.
bool withdraws_whoami(const std::optional<Report>& report);

// The tools on offer given the stored preflight report (none when no
// preflight has run): seven, or six when the report withdraws quarn_whoami.
// A new list on every call.
std::vector<ToolDescriptor> advertised_tools(const std::optional<Report>& report);

// Whether the tool answers from this computer alone, without waiting on
// Quarn or anyone: the uploader status and the route search.
bool answers_locally(std::string_view tool);

// The uploader status tool's object: sign-in, laboratory key, access mode,
// each tool's readiness and what the user has to do next. Reads the agent
// state and the stored key, never both locks at once, and sends nothing.
// `web_origin` is the web app's origin, where changes are made.
nlohmann::json uploader_status(const McpState& state, const AppState& app,
                               std::string_view web_origin);

}  // namespace korvane::mcp::tools
