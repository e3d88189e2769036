// The MCP streamable HTTP transport on top of any HTTP server: the checks in
// front of the protocol (path, Host, Origin, protocol version, method, media
// types), the sessions, the JSON-RPC envelopes with the protocol's own
// answers, and the event-stream framing of replies. It is a pure function
// from one HTTP request to its reply, so it runs without a socket as well.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::mcp::transport {

// Header fields in the order they arrived (or are to be sent); several
// fields may share a name.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    // Without the query.
    std::string path;
    Headers headers;
    std::string body;
};

struct HttpReply {
    int status = 200;
    Headers headers;
    std::string body;

    bool operator==(const HttpReply&) const = default;
};

// The value of the first field named `name`, compared regardless of letter
// case; none when there is no such field.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// A header value without the spaces and tabs around it.
std::string_view trim_ows(std::string_view text);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// A JSON-RPC error answer: its code and message, no data member.
struct RpcError {
    int code = 0;
    std::string message;

    bool operator==(const RpcError&) const = default;
};

using Answer = std::expected<nlohmann::ordered_json, RpcError>;

// The protocol versions this server speaks, oldest first, and the one it
// offers a client that asks for another.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

// The version answered to a client that asks for `requested`: the same one
// when it is spoken here, else the default.
std::string_view negotiate(std::string_view requested);

// What `initialize` reports besides the protocol version and capabilities.
struct ServerInfo {
    std::string name;
    std::string version;
    std::string instructions;
};

// The rest of answering a request whose answer may wait for long (on
// another server, on a person): run where waiting holds up nobody else.
using Deferred = std::function<Answer()>;
// A request's answer, or the step that may wait for it.
using Handled = std::variant<Answer, Deferred>;

// The server object of one session. Its capabilities are tools and prompts
// only; every request that is not its own gets the protocol's standard
// answer for such a server.
class SessionServer {
  public:
    virtual ~SessionServer() = default;
    virtual ServerInfo get_info() const = 0;
    // One of its own requests (`tools/...`, `prompts/...`): the answer when
    // it cannot wait, else the step that may; none for any other method.
    // `params` is an object or null. Both may run concurrently with other
    // requests of any session; only a deferred step may block.
    virtual std::optional<Handled> handle_request(std::string_view method,
                                                  const nlohmann::json& params) = 0;
};

// Makes the server object of a new session.
using SessionFactory = std::function<std::shared_ptr<SessionServer>()>;

// `bytes` bytes from the operating system's random source, as lower-case
// hexadecimal digits (two per byte, high digit first).
std::string random_hex(std::size_t bytes);

// The largest request body read; a longer one is refused (413) as soon as
// it is known to be longer, whether it declares its length or comes in chunks.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// The refusal of a body longer than kMaxBodyBytes.
HttpReply body_too_large();
// The refusal of a request whose head or body cannot be read: a line that
// does not end in CR LF, or framing that is contradictory or broken (`why`
// says which).
HttpReply bad_request(std::string_view why);

class Transport {
  public:
    // `allowed_host` is the one `Host` value accepted ("127.0.0.1:PORT").
    Transport(std::string allowed_host, SessionFactory factory);

    // Answers one request to the endpoint: check_head, then answer. Safe
    // to call from many threads; a request's own work runs without any of
    // the transport's locks.
    HttpReply handle(const HttpRequest& request);

    // The checks a request's head must pass before any of its body is read,
    // in order: path, Host, Origin, protocol version, method, and for a POST
    // the media types and an encoding other than identity. The refusal, or
    // none when the body may be read. `head.body` is not looked at.
    std::optional<HttpReply> check_head(const HttpRequest& head) const;

    // The answer to a request whose head passed check_head.
    HttpReply answer(const HttpRequest& request);

    // The rest of answering a request when it may wait: run it where
    // waiting holds up nobody else.
    using Waiting = std::function<HttpReply()>;
    // Answers a request whose head passed check_head as far as it can
    // without waiting: its reply, or the step that may wait. Safe to call
    // from many threads.
    std::variant<HttpReply, Waiting> begin(const HttpRequest& request);

  private:
    struct Session {
        std::shared_ptr<SessionServer> server;
    };

    std::variant<HttpReply, Waiting> post(const HttpRequest& request);
    HttpReply remove(const HttpRequest& request);
    std::shared_ptr<Session> find(const std::string& id) const;

    const std::string allowed_host_;
    const SessionFactory factory_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mutex_
};

}  // namespace korvane::mcp::transport
