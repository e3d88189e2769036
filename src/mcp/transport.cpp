/*
 * Turns each HTTP request on the agent endpoint into its reply. check_head screens path, Host,
 * Origin, protocol version, method and media types before any body is read. post then parses the
 * body, sorts it by JSON-RPC shape, opens a session on a valid initialize, and routes other
 * requests through dispatch to that session's server. sessions_ maps random hex ids to sessions,
 * and mutex_ is held only to look up, insert or erase, so a request's own work runs unlocked. An
 * answer that may wait comes back as a Waiting step for the caller to run elsewhere, and answer
 * runs it in place.
 */
#include "mcp/transport.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "json_fields.h"
#include "text.h"

namespace korvane::mcp::transport {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Transport refusals that are not protocol errors carry kServerError; kSessionNotFound always goes
// with status 404.
constexpr int kServerError = -32000;
constexpr int kSessionNotFound = -32001;

// Indent -1 gives one line, so the reply's single data line is never split. Invalid UTF-8 in a
// string is replaced instead of making dump throw.
std::string compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

HttpReply plain(int status, std::string_view text) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

// A refusal of the transport itself, in the JSON-RPC error form without an id.
HttpReply refusal(int status, int code, std::string_view message, Headers extra = {}) {
    // ordered_json keeps the keys in the order written: jsonrpc, error, id.
    ordered_json error = {{"code", code}, {"message", message}};
    ordered_json body = {{"jsonrpc", "2.0"}, {"error", std::move(error)}, {"id", nullptr}};
    Headers headers = std::move(extra);
    headers.emplace_back("Content-Type", "application/json");
    return {status, std::move(headers), compact(body)};
}

// The reply to a request: one event whose data line holds the answer.
HttpReply event_stream(const std::string& session_id, const ordered_json& message) {
    // Every reply names its session, the initialize reply included; that header is how a client
    // first learns its id.
    return {200,
            {{"Content-Type", "text/event-stream"},
             {"Cache-Control", "no-cache"},
             {"Mcp-Session-Id", session_id}},
            "event: message\ndata: " + compact(message) + "\n\n"};
}

// The id is copied from the parsed message unchanged, and exactly one of result or error is set.
ordered_json answer_message(const json& id, const Answer& answer) {
    ordered_json message = {{"jsonrpc", "2.0"}, {"id", ordered_json(id)}};
    if (answer) {
        message["result"] = *answer;
    } else {
        message["error"] = {{"code", answer.error().code}, {"message", answer.error().message}};
    }
    return message;
}

// An origin as a browser serialises it: "null", or scheme "://" host with an
// optional port and nothing after it.
bool well_formed_origin(std::string_view origin) {
    if (origin == "null") return true;
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    const auto scheme = origin.substr(0, sep);
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(scheme.front())) return false;
    for (char c : scheme) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    const auto host = origin.substr(sep + 3);
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return c > 0x20 && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '\\';
    });
}

// Media type of a Content-Type value, parameters (such as charset) aside.
bool is_json_media_type(std::string_view value) {
    // "Application/JSON; charset=utf-8" is cut at ';', trimmed and matched regardless of case.
    // With no ';', find returns npos and the whole value is compared.
    return text::equals_ignoring_ascii_case(trim_ows(value.substr(0, value.find(';'))),
                                            "application/json");
}

bool is_request_id(const json& id) {
    // Null ids and fractional numbers are not accepted as ids.
    return id.is_string() || id.is_number_integer();
}

enum class Kind { Request, Notification, Response, Invalid };

// The shape of one JSON-RPC 2.0 message.
Kind kind_of(const json& message) {
    if (!message.is_object()) return Kind::Invalid;
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") return Kind::Invalid;
    const auto method = message.find("method");
    const auto id = message.find("id");
    // A message with a method is a request or a notification. Params given in any form other than
    // an object, an array included, make it Invalid.
    if (method != message.end()) {
        if (!method->is_string()) return Kind::Invalid;
        const auto params = message.find("params");
        if (params != message.end() && !params->is_object()) return Kind::Invalid;
        if (id == message.end()) return Kind::Notification;
        return is_request_id(*id) ? Kind::Request : Kind::Invalid;
    }
    if (id == message.end() || !is_request_id(*id)) return Kind::Invalid;
    const auto result = message.find("result");
    const auto error = message.find("error");
    // A message without a method must be a response carrying exactly one of result and error;
    // having both or neither is Invalid.
    if ((result == message.end()) == (error == message.end())) return Kind::Invalid;
    if (result != message.end()) return result->is_object() ? Kind::Response : Kind::Invalid;
    const bool well_formed = error->is_object() && error->contains("code") &&
                             (*error)["code"].is_number_integer() && error->contains("message") &&
                             (*error)["message"].is_string();
    return well_formed ? Kind::Response : Kind::Invalid;
}

// An `initialize` request whose parameters carry what the protocol requires.
bool is_initialize(const json& message) {
    // Called only after kind_of found a Request, so "method" exists; const operator[] is not used
    // here on a missing key.
    if (message["method"] != "initialize") return false;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return false;
    const auto version = params->find("protocolVersion");
    const auto capabilities = params->find("capabilities");
    const auto client = params->find("clientInfo");
    // A malformed initialize is not refused here. It takes the session path and, with a valid
    // session, reaches dispatch's Invalid params answer.
    return version != params->end() && version->is_string() && capabilities != params->end() &&
           capabilities->is_object() && client != params->end() && client->is_object() &&
           client->contains("name") && (*client)["name"].is_string() &&
           client->contains("version") && (*client)["version"].is_string();
}

ordered_json initialize_result(const SessionServer& server, std::string_view requested) {
    const ServerInfo info = server.get_info();
    ordered_json capabilities = {{"prompts", ordered_json::object()},
                                 {"tools", ordered_json::object()}};
    ordered_json server_info = {{"name", info.name}, {"version", info.version}};
    // A client asking for "2025-06-18" gets it back, while one asking for an unknown version gets
    // "2025-11-25".
    return {{"protocolVersion", negotiate(requested)},
            {"capabilities", std::move(capabilities)},
            {"serverInfo", std::move(server_info)},
            {"instructions", info.instructions}};
}

// What a session answers to one request other than `initialize` itself, or
// the step that may wait for it.
Handled dispatch(SessionServer& server, const std::string& method, const json& params) {
    // ping is answered before the session server sees it. The server is asked next, so its answer
    // wins over the empty resource and completion lists below.
    if (method == "ping") return ordered_json::object();
    if (auto own = server.handle_request(method, params)) return std::move(*own);
    if (method == "resources/list") return ordered_json{{"resources", ordered_json::array()}};
    if (method == "resources/templates/list") {
        return ordered_json{{"resourceTemplates", ordered_json::array()}};
    }
    if (method == "completion/complete") {
        return ordered_json{{"completion", {{"values", ordered_json::array()}}}};
    }
    // Reached only by an initialize that failed is_initialize but came with a live session.
    if (method == "initialize") {
        return std::unexpected(
            RpcError{kInvalidParams,
                     "Invalid params: initialize needs protocolVersion, capabilities "
                     "and clientInfo with a name and a version"});
    }
    return std::unexpected(RpcError{kMethodNotFound, "Method not found: " + method});
}

std::string supported_versions() {
    // Joined oldest first for the unsupported-version refusal, e.g. "2024-11-05, 2025-03-26, ...".
    std::string text;
    for (const auto version : kProtocolVersions) {
        if (!text.empty()) text += ", ";
        text += version;
    }
    return text;
}

}  // namespace

std::string_view trim_ows(std::string_view text) {
    // Only spaces and tabs are trimmed, the optional whitespace of HTTP headers.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

HttpReply body_too_large() {
    return refusal(413, kServerError, "Payload Too Large: the body is over 4 MiB");
}

HttpReply bad_request(std::string_view why) {
    return refusal(400, kServerError, "Bad Request: " + std::string(why));
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    // The first matching field wins and later duplicates are ignored. For example, a field "host"
    // matches the name "Host".
    for (const auto& [field, value] : headers) {
        if (text::equals_ignoring_ascii_case(field, name)) return value;
    }
    return std::nullopt;
}

std::string_view negotiate(std::string_view requested) {
    for (const auto version : kProtocolVersions) {
        // An exact match is required, so "2025-06-18 " with a trailing space falls to the default.
        if (version == requested) return version;
    }
    return kDefaultProtocolVersion;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be cut short by a signal (EINTR), so it is
    // called until every byte is filled.
    while (filled < bytes) {
        const ssize_t got = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without the system's random source no secret can be made.
            throw std::runtime_error("the system's random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    // Each byte gives two digits, high nibble first: 0xA7 becomes "a7", so 16 bytes make a
    // 32-digit session id.
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

Transport::Transport(std::string allowed_host, SessionFactory factory)
    : allowed_host_(std::move(allowed_host)), factory_(std::move(factory)) {}

std::shared_ptr<Transport::Session> Transport::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    // The caller gets its own shared_ptr, which keeps the session alive after the lock is released
    // even if remove erases it meanwhile.
    return it == sessions_.end() ? nullptr : it->second;
}

HttpReply Transport::handle(const HttpRequest& request) {
    if (auto refused = check_head(request)) return std::move(*refused);
    return answer(request);
}

std::optional<HttpReply> Transport::check_head(const HttpRequest& head) const {
    // "/mcp" and "/mcp/x" pass, while "/mcpx" gets a bare 404 with no body.
    if (head.path != "/mcp" && !head.path.starts_with("/mcp/")) return HttpReply{404, {}, ""};

    const auto host = first_header(head.headers, "Host");
    if (!host) return plain(400, "Bad Request: missing Host header");
    if (*host != allowed_host_) return plain(403, "Forbidden: Host header is not allowed");

    // No web page may reach the endpoint, so any origin is refused.
    if (const auto origin = first_header(head.headers, "Origin")) {
        return plain(403, well_formed_origin(*origin) ? "Forbidden: Origin header is not allowed"
                                                      : "Forbidden: Invalid Origin header");
    }

    // negotiate returns the default for any unknown value, so a mismatch means the header names a
    // version not spoken here. A header equal to the default passes.
    if (const auto version = first_header(head.headers, "MCP-Protocol-Version");
        version && negotiate(*version) != *version) {
        return refusal(400, kServerError,
                       "Bad Request: Unsupported protocol version: " + std::string(*version) +
                           " (supported versions: " + supported_versions() + ")");
    }

    // DELETE has no body, so the Accept and media type checks are skipped for it.
    if (head.method == "DELETE") return std::nullopt;
    if (head.method != "POST") {
        return refusal(405, kServerError, "Method not allowed.", {{"Allow", "POST, DELETE"}});
    }

    const auto accept = first_header(head.headers, "Accept").value_or("");
    if (accept.find("application/json") == std::string_view::npos ||
        accept.find("text/event-stream") == std::string_view::npos) {
        return refusal(406, kServerError,
                       "Not Acceptable: Client must accept both application/json and "
                       "text/event-stream");
    }
    if (!is_json_media_type(first_header(head.headers, "Content-Type").value_or(""))) {
        return refusal(415, kServerError,
                       "Unsupported Media Type: Content-Type must be application/json");
    }
    // An encoded body would have to be inflated before anything could judge
    // it; no client of this endpoint needs that.
    for (const auto& [name, value] : head.headers) {
        // Every Content-Encoding field is checked, not only the first.
        if (text::equals_ignoring_ascii_case(name, "Content-Encoding") &&
            !text::equals_ignoring_ascii_case(trim_ows(value), "identity")) {
            return refusal(415, kServerError,
                           "Unsupported Media Type: Content-Encoding must be identity");
        }
    }
    return std::nullopt;
}

HttpReply Transport::answer(const HttpRequest& request) {
    auto begun = begin(request);
    // Running the step here blocks the calling thread for as long as the answer waits.
    if (auto* waiting = std::get_if<Waiting>(&begun)) return (*waiting)();
    return std::get<HttpReply>(std::move(begun));
}

std::variant<HttpReply, Transport::Waiting> Transport::begin(const HttpRequest& request) {
    // check_head has refused every other method, so anything that is not DELETE is a POST.
    if (request.method == "DELETE") return remove(request);
    return post(request);
}

std::variant<HttpReply, Transport::Waiting> Transport::post(const HttpRequest& request) {
    // The reader of outside text also refuses nesting that answering would
    // walk level by level.
    auto read = json_fields::read(request.body);
    if (!read) return refusal(400, kParseError, "Parse error: Invalid JSON");
    json message = std::move(*read);
    // Arrays are caught before kind_of, which would only call them Invalid, so the refusal can say
    // why.
    if (message.is_array()) {
        return refusal(400, kInvalidRequest, "Invalid Request: batched messages are not supported");
    }
    const Kind kind = kind_of(message);
    if (kind == Kind::Invalid) {
        return refusal(400, kParseError, "Parse error: Invalid JSON-RPC message");
    }

    const auto session_header = first_header(request.headers, "Mcp-Session-Id");
    // An initialize naming a session is never accepted: it gets 400 if that session exists and 404
    // if it does not.
    if (kind == Kind::Request && is_initialize(message)) {
        if (session_header) {
            if (find(std::string(*session_header))) {
                return refusal(400, kInvalidRequest, "Invalid Request: Server already initialized");
            }
            return refusal(404, kSessionNotFound, "Session not found");
        }
        // The session is fully built, and random_hex may throw, before it is published. Other
        // requests cannot see it until it is emplaced.
        auto session = std::make_shared<Session>(Session{factory_()});
        const std::string id = random_hex(16);
        // is_initialize has checked that protocolVersion is a string, so get cannot throw.
        const ordered_json result = initialize_result(
            *session->server, message["params"]["protocolVersion"].get<std::string>());
        {
            std::lock_guard lock(mutex_);
            sessions_.emplace(id, std::move(session));
        }
        return event_stream(id, answer_message(message["id"], result));
    }

    // Every message other than initialize must name its session.
    if (!session_header) {
        return refusal(400, kServerError, "Bad Request: Mcp-Session-Id header is required");
    }
    const std::string session_id(*session_header);
    const auto session = find(session_id);
    if (!session) return refusal(404, kSessionNotFound, "Session not found");

    // Notifications and the client's answers need no reply of their own.
    if (kind != Kind::Request) return HttpReply{202, {}, ""};

    const std::string method = message["method"].get<std::string>();
    const auto params = message.find("params");
    // A default json is null, which fits handle_request's rule that params are an object or null.
    static const json kNoParams;
    // dispatch runs without mutex_, so a slow server holds up no other session.
    Handled handled =
        dispatch(*session->server, method, params == message.end() ? kNoParams : *params);
    if (auto* answer = std::get_if<Answer>(&handled)) {
        return event_stream(session_id, answer_message(message["id"], *answer));
    }
    // The message is done with: its id moves into the step.
    // The step runs on the session's server object, which it keeps.
    return Waiting([server = session->server, session_id, id = std::move(message["id"]),
                    later = std::get<Deferred>(std::move(handled))] {
        return event_stream(session_id, answer_message(id, later()));
    });
}

HttpReply Transport::remove(const HttpRequest& request) {
    const auto session_header = first_header(request.headers, "Mcp-Session-Id");
    if (!session_header) {
        return refusal(400, kServerError, "Bad Request: Mcp-Session-Id header is required");
    }
    // The session leaves the map under the lock but is destroyed only when `ended` goes out of
    // scope, so its server's destructor never runs under mutex_.
    std::shared_ptr<Session> ended;
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(std::string(*session_header));
        if (it != sessions_.end()) {
            ended = std::move(it->second);
            sessions_.erase(it);
        }
    }
    if (!ended) return refusal(404, kSessionNotFound, "Session not found");
    return {200, {}, ""};
}

}  // namespace korvane::mcp::transport
