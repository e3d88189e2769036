// The MCP endpoint's handling of one HTTP request, without a socket: the
// bearer check (`server::check_bearer`) and the transport (`Transport::handle`)
// with the application's own session server behind it.
//
// Input: requests separated by lines "%%", each written as on the wire: a
// request line "METHOD TARGET", header lines, an empty line and the body.
// "$SESSION" in a header value stands for the newest session's id. Every
// reply is checked against what the protocol promises, and the sessions the
// replies open and end against a model of them.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/server.h"
#include "mcp/transport.h"
#include "support/fuzz.h"

namespace {

namespace transport = korvane::mcp::transport;
using nlohmann::json;

constexpr std::string_view kHost = "127.0.0.1:4000";
constexpr std::string_view kAuthorization =
    "Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

transport::HttpRequest request_of(std::string_view text, const std::string& session) {
    transport::HttpRequest request;
    const auto line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
        const std::string_view target = line.substr(space + 1);
        request.path = std::string(target.substr(0, target.find_first_of(" ?")));
    }
    std::size_t at = line_end == std::string_view::npos ? text.size() : line_end + 1;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        std::string_view field = text.substr(at, end == std::string_view::npos ? end : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (field.ends_with('\r')) field.remove_suffix(1);
        if (field.empty()) {
            request.body = std::string(text.substr(at));
            break;
        }
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        std::string filled(value);
        if (const auto mark = filled.find("$SESSION"); mark != std::string::npos) {
            filled.replace(mark, 8, session);
        }
        request.headers.emplace_back(std::string(field.substr(0, colon)), std::move(filled));
    }
    return request;
}

std::optional<std::string> header(const transport::HttpReply& reply, std::string_view name) {
    if (const auto value = transport::first_header(reply.headers, name)) return std::string(*value);
    return std::nullopt;
}

// The member `key` of an object, or null.
json member(const json& object, std::string_view key) {
    if (!object.is_object() || !object.contains(key)) return nullptr;
    return object.at(std::string(key));
}

// What every reply must be, whatever was asked.
void check_reply(const transport::HttpRequest& request, const transport::HttpReply& reply) {
    for (const auto& [name, value] : reply.headers) {
        KORVANE_FUZZ_CHECK((name + value).find_first_of("\r\n") == std::string::npos,
                           "a header field stays one line");
    }
    const auto type = header(reply, "Content-Type");
    if (type == "application/json") {
        // A refusal of the transport itself: an error without an id.
        const json body = json::parse(reply.body, nullptr, false);
        const json error = member(body, "error");
        KORVANE_FUZZ_CHECK(
            body.is_object() && body.size() == 3 && member(body, "jsonrpc") == "2.0" &&
                body.contains("id") && member(body, "id").is_null() &&
                member(error, "code").is_number_integer() && member(error, "message").is_string(),
            reply.body);
        KORVANE_FUZZ_CHECK(reply.status >= 400, "a refusal has an error status");
    } else if (type == "text/event-stream") {
        // One event whose one data line is the answer to this request.
        constexpr std::string_view kStart = "event: message\ndata: ";
        KORVANE_FUZZ_CHECK(reply.status == 200, "an answer has status 200");
        KORVANE_FUZZ_CHECK(reply.body.starts_with(kStart) && reply.body.ends_with("\n\n"),
                           reply.body);
        const std::string data =
            reply.body.substr(kStart.size(), reply.body.size() - kStart.size() - 2);
        KORVANE_FUZZ_CHECK(data.find_first_of("\r\n") == std::string::npos, "one data line");
        const json message = json::parse(data, nullptr, false);
        KORVANE_FUZZ_CHECK(message.is_object() && message.size() == 3 &&
                               member(message, "jsonrpc") == "2.0" &&
                               message.contains("result") != message.contains("error"),
                           data);
        const json sent = json::parse(request.body, nullptr, false);
        KORVANE_FUZZ_CHECK(
            sent.is_object() && sent.contains("id") && member(message, "id") == member(sent, "id"),
            "the answer has the request's id");
    } else if (type.has_value()) {
        KORVANE_FUZZ_CHECK(type == "text/plain; charset=utf-8", *type);
        KORVANE_FUZZ_CHECK(reply.status == 400 || reply.status == 403,
                           "plain text refuses a Host or an Origin");
    } else {
        KORVANE_FUZZ_CHECK(reply.body.empty(), "no body without a type");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Discovery and audit files stay in a directory of this process.
    ::setenv("XDG_DATA_HOME", korvane::fuzz::scratch_dir().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvane::mcp::McpState kMcpState;
    static const korvane::AppState kAppState;
    transport::Transport endpoint(std::string(kHost), [] {
        return std::make_shared<korvane::mcp::KorvaneServer>(nullptr, korvane::fuzz::scratch_dir(),
                                                             kMcpState, kAppState);
    });

    std::set<std::string> live;
    std::string newest;
    for (const std::string_view text :
         korvane::fuzz::parts(korvane::fuzz::as_text(data, size), "%%")) {
        const transport::HttpRequest request = request_of(text, newest);

        const auto refused = korvane::mcp::server::check_bearer(request.headers, kAuthorization);
        const auto authorization = transport::first_header(request.headers, "Authorization");
        KORVANE_FUZZ_CHECK(refused.has_value() != (authorization == kAuthorization),
                           "exactly the expected bearer passes");
        if (refused) {
            KORVANE_FUZZ_CHECK(refused->status == 401 && refused->headers.empty() &&
                                   refused->body == korvane::mcp::server::kBearerRefusal,
                               "the one refusal");
        }

        const transport::HttpReply reply = endpoint.handle(request);
        check_reply(request, reply);
        if (!korvane::fuzz::json_text_bytes(request.body)) {
            KORVANE_FUZZ_CHECK(reply.status != 202 && !header(reply, "Mcp-Session-Id"),
                               "only JSON text is read as a message");
        }

        // The sessions the replies speak of, against the model.
        const auto sent = transport::first_header(request.headers, "Mcp-Session-Id");
        const auto given = header(reply, "Mcp-Session-Id");
        if (given) {
            if (sent && *sent == *given) {
                KORVANE_FUZZ_CHECK(live.contains(*given), "an answer within a live session");
            } else {
                KORVANE_FUZZ_CHECK(!sent, "a session opens only without one");
                KORVANE_FUZZ_CHECK(given->size() == 32 && live.insert(*given).second,
                                   "a new session has a new id");
                newest = *given;
            }
        }
        if (sent && reply.status == 404 &&
            reply.body.find("Session not found") != std::string::npos) {
            KORVANE_FUZZ_CHECK(!live.contains(std::string(*sent)), "a live session is found");
        }
        if (request.method == "DELETE" && reply.status == 200) {
            KORVANE_FUZZ_CHECK(sent && live.erase(std::string(*sent)) == 1,
                               "only a live session ends");
        }
    }
    return 0;
}
