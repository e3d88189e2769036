/*
 * Describes the tools the agent server offers and answers the local status tool. advertised_tools
 * lists each tool with its description and an input schema built by the schema and property
 * helpers, and leaves out quarn_whoami when the preflight report withdraws it. uploader_status
 * composes the snapshot, reads the API key again to derive the facility pin, and reports for each
 * tool whether it is ready, waits for sign-in or waits for a laboratory key, together with the
 * steps the user must take in order. answers_locally names the tools that make no request to
 * Quarn.
 */
#include "mcp/tools.h"

#include <algorithm>

#include "../state.h"
#include "mcp/pin.h"
#include "mcp/state.h"

namespace korvane::mcp::tools {
namespace {

using json = nlohmann::json;

// One schema property: its type and a description for the agent to read.
json property(std::string_view type, std::string_view description) {
    return json{{"type", type}, {"description", description}};
}

// An object schema; `required` is written only when given, so schema() with no arguments yields an
// object type with empty properties and no required key.
json schema(json properties = json::object(), std::optional<json> required = std::nullopt) {
    json out{{"type", "object"}, {"properties", std::move(properties)}};
    if (required) out["required"] = std::move(*required);
    return out;
}

// Shown only when no key is stored at all; a key that is stored but yields no pin gets
// kRecopyKeyStep instead.
constexpr std::string_view kOptionalKeyStep =
    "Optional \u2014 only quarn_get_lab_status and quarn_get_project need a laboratory API key; "
    "reading environments, job templates, jobs and sessions does not. To add one: a lab manager "
    "or owner copies it from the Korvane cockpit (Laboratories), and the user pastes it into the "
    "uploader's main window, Configuration panel, API key, and presses Validate.";
constexpr std::string_view kRecopyKeyStep =
    "Ask the user to re-copy the key from the Korvane cockpit (Laboratories) and validate it "
    "again in the uploader's Configuration panel.";
constexpr std::string_view kReadyStep =
    "Ready to read Quarn as the user: find an endpoint with quarn_find_routes, then call it with "
    "quarn_request.";
// Ends in a comma and space because uploader_status appends the web origin and a full stop.
constexpr std::string_view kReadOnlyStep =
    "This version only reads Quarn. It cannot create or change environments, job templates, jobs, "
    "sessions or projects \u2014 do that in the Quarn web app, ";

constexpr std::string_view kReady = "ready";
// Reported for quarn_whoami exactly when withdraws_whoami holds, the same case in which
// advertised_tools leaves it out.
constexpr std::string_view kWithdrawn =
    "withdrawn: Quarn changed in a way this uploader does not recognise; use quarn_request";

}  // namespace

nlohmann::ordered_json ToolDescriptor::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = name;
    out["description"] = description;
    out["inputSchema"] = nlohmann::ordered_json(input_schema);
    return out;
}

// No report yet keeps whoami; it is withdrawn when core_failed is set or the degraded list names
// "orientation".
bool withdraws_whoami(const std::optional<Report>& report) {
    if (!report) return false;
    return report->core_failed || std::find(report->degraded.begin(), report->degraded.end(),
                                            "orientation") != report->degraded.end();
}

// Exactly these two names; both descriptions below say they make no request to Quarn.
bool answers_locally(std::string_view tool) {
    return tool == "local_get_uploader_status" || tool == "quarn_find_routes";
}

// The status tool always comes first and every tool but quarn_whoami is always listed, so the list
// has seven entries, or six without whoami.
std::vector<ToolDescriptor> advertised_tools(const std::optional<Report>& report) {
    std::vector<ToolDescriptor> out;
    out.push_back({"local_get_uploader_status",
                   "Call this when another tool is refused, or the user asks whether the "
                   "connection works. Reports which tools are ready, which credential any other "
                   "one is waiting for, and what the user must do in the uploader app to fix it. "
                   "Reads local state only; makes no request to Quarn.",
                   schema()});
    if (!withdraws_whoami(report)) {
        out.push_back({"quarn_whoami",
                       "Report which Quarn user this uploader is signed in as. Reads the internal "
                       "API as that person; makes no change. Use it first to confirm whose "
                       "permissions an action would use.",
                       schema()});
    }
    out.push_back(
        {"quarn_activity_summary",
         "Recent Quarn activity \u2014 jobs and sessions \u2014 in one call, newest first: what "
         "ran, when, its status, and who triggered it. Prefer this over paging /analysis/* by hand "
         "for a 'what happened lately' question. Argument: days (default 30).",
         schema({{"days", property("number", "Look-back window in days (default 30).")}})});
    out.push_back({"quarn_get_lab_status",
                   "Report this laboratory's status in Quarn: its licences, quotas and upload "
                   "state. Reads only; changes nothing.",
                   schema()});
    // project_id is the only required argument here; quarn_request requires method and path.
    out.push_back(
        {"quarn_get_project",
         "Read one project by its id, for example RVEU:2026:00042. Only projects in this "
         "uploader's own laboratory can be read: an id from another facility is refused without "
         "contacting Quarn, and a project from another laboratory is withheld from the answer.",
         schema(
             {{"project_id", property("string", "Public project id, {Facility}:{Year}:{Code}.")}},
             json::array({"project_id"}))});
    out.push_back(
        {"quarn_find_routes",
         "Search Quarn's internal API for endpoints, by path or capability. Returns matching "
         "routes and whether this uploader has a recorded response shape for each. Write methods "
         "are listed for reference; this version sends only GET. Makes no request to Quarn.",
         schema(
             {{"query", property("string", "Path or capability substring; empty lists all.")}})});
    out.push_back(
        {"quarn_request",
         "Call one Quarn internal-API endpoint as the signed-in user. `path` must be one "
         "quarn_find_routes returned. This version sends GET only and cannot create or change "
         "anything. A GET that grants access needs read-write mode and asks the user first. "
         "Returns raw JSON \u2014 read it rather than assuming a shape.",
         schema(
             {{"method", property("string", "GET (writes are not implemented yet).")},
              {"path", property("string", "A path from quarn_find_routes, e.g. /analysis/jobs.")},
              {"query", property("object", "Optional query parameters.")}},
             json::array({"method", "path"}))});
    return out;
}

json uploader_status(const McpState& state, const AppState& app, std::string_view web_origin) {
    // No data directory or bridge path is passed, since only the identity, mode, expiry flag and
    // preflight are read from this copy.
    const AgentSnapshot snapshot = compose_snapshot(state, app, std::nullopt, std::nullopt);
    // The raw key is read once more, after compose_snapshot has released both locks, because the
    // masked hint only tells whether a key exists, not whether a pin can be derived.
    std::optional<std::string> key;
    {
        auto st = app.lock();
        key = st->api_key;
    }
    const auto pin = key ? pin::from_key(*key) : std::nullopt;

    // A stored email with sign_in_expired set still counts as needing sign-in.
    const bool signed_in = snapshot.identity.user_email && !snapshot.sign_in_expired;
    const bool has_key = snapshot.identity.lab_key_hint.has_value();
    const bool key_usable = pin.has_value();

    const std::string_view session = signed_in ? kReady : "needs sign-in";
    // A key from which no pin can be derived gives "laboratory key unusable"; no key at all gives
    // "needs laboratory key".
    const std::string_view key_readiness = key_usable ? kReady
                                           : has_key  ? "laboratory key unusable"
                                                      : "needs laboratory key";

    // Steps in order: sign-in when needed, a key step, the ready step only when signed in, and
    // always the read-only note. Signed in with a usable key, for example, yields two steps:
    // kReadyStep, then the note ending in the web origin.
    json steps = json::array();
    if (!signed_in) steps.push_back(kSignInStep);
    if (!key_usable) steps.push_back(has_key ? kRecopyKeyStep : kOptionalKeyStep);
    if (signed_in) steps.push_back(kReadyStep);
    steps.push_back(std::string(kReadOnlyStep) + std::string(web_origin) + ".");

    json out = json::object();
    out["can_create_or_change"] = false;
    // Null whenever no pin was derived, even with a key stored.
    out["facility"] = pin ? json(pin->facility) : json(nullptr);
    out["has_laboratory_key"] = has_key;
    out["laboratory_key_usable"] = key_usable;
    out["mode"] = wire_name(snapshot.mode);
    out["next_steps"] = std::move(steps);
    out["signed_in"] = signed_in;
    // The lab and project tools report key readiness alone, not sign-in; the other Quarn tools
    // report the session state.
    out["tools"] = json{
        {"local_get_uploader_status", kReady},
        {"quarn_find_routes", kReady},
        {"quarn_activity_summary", session},
        {"quarn_request", session},
        {"quarn_whoami", withdraws_whoami(snapshot.preflight) ? kWithdrawn : session},
        {"quarn_get_lab_status", key_readiness},
        {"quarn_get_project", key_readiness},
    };
    return out;
}

}  // namespace korvane::mcp::tools
