/*
 * Turns the agent state records into ordered JSON for the page and builds the display copy of the
 * snapshot. Each to_json writes its keys in a fixed order and writes absent optionals as null;
 * AgentSnapshot::to_json nests the client, call, identity, preflight and pending objects.
 * compose_snapshot copies the stored snapshot under the agent lock, then reads the API key under
 * the application lock, so the two locks are never held at once.
 */
#include "mcp/state.h"

#include "../state.h"
#include "credentials.h"
#include "mcp/endpoint.h"
#include "text.h"

namespace korvane::mcp {

using ordered_json = nlohmann::ordered_json;

ordered_json AgentIdentity::to_json() const {
    ordered_json out = ordered_json::object();
    out["user_email"] = or_null(user_email);
    out["user_expires_ms"] = or_null(user_expires_ms);
    out["lab_key_hint"] = or_null(lab_key_hint);
    out["lab_code"] = or_null(lab_code);
    return out;
}

ordered_json AgentClient::to_json() const {
    ordered_json out = ordered_json::object();
    out["name"] = name;
    out["session"] = session;
    out["since_ms"] = since_ms;
    return out;
}

ordered_json RecentCall::to_json() const {
    ordered_json out = ordered_json::object();
    out["ts"] = ts;
    out["tool"] = tool;
    out["decision"] = wire_name(decision);
    out["duration_ms"] = duration_ms;
    return out;
}

ordered_json AgentSnapshot::to_json() const {
    ordered_json out = ordered_json::object();
    out["enabled"] = enabled;
    out["address"] = or_null(address);
    out["endpoint_path"] = or_null(endpoint_path);
    out["shim_path"] = or_null(shim_path);
    out["on_since_ms"] = or_null(on_since_ms);
    out["clients"] = ordered_json::array();
    for (const auto& client : clients)
        out["clients"].push_back(client.to_json());
    out["calls_today"] = calls_today;
    out["recent"] = ordered_json::array();
    for (const auto& call : recent)
        out["recent"].push_back(call.to_json());
    out["call_in_flight"] = call_in_flight;
    out["needs_attention"] = needs_attention;
    out["mode"] = wire_name(mode);
    out["ever_enabled"] = ever_enabled;
    out["sign_in_expired"] = sign_in_expired;
    out["identity"] = identity.to_json();
    // An absent report or pending call is written as JSON null, so the keys are always present.
    out["preflight"] = preflight ? preflight->to_json() : ordered_json(nullptr);
    out["pending"] = pending ? pending->to_json() : ordered_json(nullptr);
    return out;
}

std::string AgentSnapshot::to_text() const {
    // Texts that are not UTF-8 (a path, say) are mended rather than failing
    // the whole answer.
    return to_json().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

AgentSnapshot compose_snapshot(const McpState& state, const AppState& app,
                               const std::optional<std::filesystem::path>& data_dir,
                               std::optional<std::string> shim_path) {
    // The guard is a temporary, so the agent lock is released at the end of this statement, before
    // the application lock is taken.
    AgentSnapshot copy = state.lock()->snapshot;

    // The key is copied out in its own block so the application lock is released before masking.
    std::optional<std::string> key;
    {
        auto st = app.lock();
        key = st->api_key;
    }
    copy.identity.lab_key_hint =
        key ? std::optional<std::string>(credentials::mask(*key)) : std::nullopt;

    // The path goes through to_utf8_lossy so that it can be placed in the JSON text.
    copy.endpoint_path =
        data_dir
            ? std::optional<std::string>(text::to_utf8_lossy(endpoint::path_in(*data_dir).string()))
            : std::nullopt;
    copy.shim_path = std::move(shim_path);
    return copy;
}

}  // namespace korvane::mcp
