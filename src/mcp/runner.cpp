// The tool runner: carries out a call the consent flow has accepted, with
// the credential its tool needs, and answers a value or an error.
#include "host/host.h"
#include "mcp/arguments.h"
#include "mcp/call.h"
#include "mcp/manifest.h"
#include "mcp/pending.h"
#include "mcp/pin.h"
#include "mcp/proxy.h"
#include "mcp/routes.h"
#include "mcp/server.h"
#include "mcp/signin.h"
#include "mcp/tools.h"
#include "mcp/workflows.h"

namespace korvane::mcp {

using json = nlohmann::json;
using arguments::member_or_null;
using arguments::string_member;

namespace {

// The routes the route search may return at most.
constexpr std::size_t kRouteLimit = 40;

ToolError not_allowed(std::string message, std::string hint) {
    return ToolError(ErrorKind::NotAllowed, std::move(message)).with_hint(std::move(hint));
}

}  // namespace
// A non-object query gives no pairs, and members for which scalar_text gives no text are dropped;
// the pairs follow the object's key order, which is sorted for a plain json object.
internal::QueryPairs query_pairs(const json& query) {
    internal::QueryPairs pairs;
    if (!query.is_object()) return pairs;
    for (const auto& [name, value] : query.items()) {
        if (auto text = arguments::scalar_text(value)) pairs.emplace_back(name, std::move(*text));
    }
    return pairs;
}

json KorvaneServer::status() const {
    return tools::uploader_status(mcp_state_, app_state_, app_state_.config().web_origin);
}

// A usable token clears the sign-in-expired flag. Any failure but NoAnswer sets it, and NoAnswer
// leaves it as it was.
Result<SessionToken> KorvaneServer::internal_token() {
    if (host_ == nullptr) {
        return std::unexpected(
            ToolError(ErrorKind::Internal, "No window is available to obtain a Quarn session."));
    }
    auto token = signin::fetch_usable_token(*host_, app_state_.config().sign_in);
    if (token) {
        auto agent = mcp_state_.lock();
        agent->snapshot.sign_in_expired = false;
        return std::move(*token);
    }
    if (token.error().kind != signin::SignInError::Kind::NoAnswer) {
        auto agent = mcp_state_.lock();
        agent->snapshot.sign_in_expired = true;
    }
    return std::unexpected(ToolError(ErrorKind::AuthExpired,
                                     "Not signed in to Quarn (" + token.error().display() + ").")
                               .with_hint(std::string(tools::kSignInStep)));
}

// The tool name is matched in order: local status, route search, whoami, activity summary and the
// free request each return early. Every other name is treated as a named route, which needs the
// stored laboratory key.
Result<json> KorvaneServer::run(std::string_view tool, const json& args) {
    const AppConfig& config = app_state_.config();
    const std::string name(tool);

    // Status needs neither a session nor a key.
    if (tool == "local_get_uploader_status") return status();

    if (tool == "quarn_find_routes") {
        std::vector<std::string> probe_paths;
        for (const auto& probe : manifest::fingerprints())
            probe_paths.push_back(probe.path);
        // An absent query is passed as empty text, and at most kRouteLimit routes come back.
        const auto hits =
            proxy::find_routes(string_member(args, "query").value_or(""), kRouteLimit, probe_paths);
        json out = json::array();
        for (const auto& hit : hits) {
            // Written again as a run-time object: keys in sorted order.
            out.push_back(json::parse(hit.to_json().dump()));
        }
        return out;
    }

    if (tool == "quarn_whoami") {
        auto token = internal_token();
        if (!token) return std::unexpected(token.error());
        auto who = internal::whoami(config, *token);
        if (!who) return std::unexpected(who.error());
        return json::parse(who->to_json().dump());
    }

    if (tool == "quarn_activity_summary") {
        const std::uint32_t days = workflows::days_argument(member_or_null(args, "days"));
        auto token = internal_token();
        if (!token) return std::unexpected(token.error());
        return workflows::activity_summary(config, *token, days, workflows::kDefaultLimit,
                                           pending::now_ms());
    }

    if (tool == "quarn_request") {
        // A missing method becomes GET and a missing path becomes empty.
        const std::string method = string_member(args, "method").value_or("GET");
        const std::string path = string_member(args, "path").value_or("");
        const auto pairs = query_pairs(member_or_null(args, "query"));
        // Sign-in comes first: an agent without a session learns that
        // whatever it asked for.
        auto token = internal_token();
        if (!token) return std::unexpected(token.error());
        return proxy::send(config, *token, method, path, pairs);
    }

    // A named route of the laboratory API, read with the laboratory key.
    const auto project_id = string_member(args, "project_id");
    // A route whose path takes an id is refused before the key is looked up, so a missing
    // project_id is reported even when no key is stored. A tool with no route skips this check
    // and, without a key, gets the missing-key error rather than the not-allowed one.
    if (const auto route = routes::route_for(tool);
        route && route->path.find("{id}") != std::string_view::npos && !project_id) {
        return std::unexpected(ToolError(ErrorKind::NotFound, name + " needs a project_id.")
                                   .with_hint("Pass the public id, for example RVEU:2026:00042."));
    }
    std::optional<std::string> key;
    {
        // The key is copied under the lock, so the lock is not held during the request.
        auto st = app_state_.lock();
        key = st->api_key;
    }
    if (!key) {
        return std::unexpected(
            ToolError(ErrorKind::NoApiKey,
                      name + " needs the laboratory API key, and none is stored in the uploader. "
                             "The other quarn_ tools do not need it.")
                .with_hint("A lab manager or owner copies the laboratory API key from the "
                           "Korvane cockpit (Laboratories). The user pastes it into the "
                           "uploader's main window, Configuration panel, API key, and presses "
                           "Validate. Then call again; no reconnect is needed."));
    }
    // The pin comes from the key itself, and a key it cannot be read from is refused before any
    // request is made.
    const auto pin = pin::from_key(*key);
    if (!pin) {
        return std::unexpected(not_allowed(
            "This laboratory key does not say which laboratory it belongs to, so the uploader "
            "will not use it to reach Quarn.",
            "Ask the user to re-copy the key from the Korvane cockpit (Laboratories) and "
            "validate it again in the uploader's Configuration panel."));
    }
    if (project_id) {
        // The id is checked against the pin before the request, and the answer's laboratoryCode is
        // checked after it.
        if (auto checked = pin::check_id(*pin, *project_id); !checked) {
            return std::unexpected(checked.error());
        }
    }
    // A project_id that is present but empty makes path_for return none, so such a call ends here
    // as not allowed.
    const auto route = routes::path_for(tool, project_id);
    if (!route) {
        return std::unexpected(not_allowed(
            name + " is not allowed to reach Quarn.",
            "This tool has no route in the uploader's allowlist, so no request was made. This "
            "is a limit of the app, not a problem with the call."));
    }
    // Writing routes are found in the table but refused here, so no request of theirs is sent.
    if (route->method != routes::kGet) {
        return std::unexpected(not_allowed(name + " is not available in this version.",
                                           "Only reads are implemented so far."));
    }
    auto answer = call::get_json(config, *key, route->path);
    if (!answer) return std::unexpected(answer.error());
    // The check runs only when a project_id was given; a missing or non-string laboratoryCode
    // reaches check_laboratory as none.
    if (project_id) {
        std::optional<std::string_view> code;
        if (answer->is_object()) {
            const auto it = answer->find("laboratoryCode");
            if (it != answer->end() && it->is_string()) code = it->get_ref<const std::string&>();
        }
        if (auto checked = pin::check_laboratory(*pin, code); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return std::move(*answer);
}
}  // namespace korvane::mcp
