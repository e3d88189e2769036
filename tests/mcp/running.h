// The agent access server running in the test's own process, with its own
// data directory and thread owner, and the header fields of a well-formed
// request to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/endpoint.h"
#include "mcp/server.h"
#include "mcp/wire.h"
#include "support/test_support.h"

namespace korvane::testing {

inline constexpr const char* kAccept = "application/json, text/event-stream";
// An initialize request's body, as a client of the current protocol sends it.
inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The header fields of a well-formed request to the endpoint at `host`, in
// the open session when one is given.
inline wire::Fields request_fields(std::string host, std::string bearer,
                                   std::optional<std::string> session = std::nullopt) {
    wire::Fields out = {{"Host", std::move(host)},
                        {"Authorization", std::move(bearer)},
                        {"Accept", kAccept},
                        {"Content-Type", "application/json"}};
    if (session) out.emplace_back("Mcp-Session-Id", std::move(*session));
    return out;
}

struct RunningEndpoint {
    TestHome home;
    mcp::McpState mcp;
    AppState app;
    ThreadGroup runtime;
    std::optional<mcp::RunningServer> handle;
    std::uint16_t port = 0;
    std::string token;

    explicit RunningEndpoint(const mcp::server::Options& options = {}) {
        auto started = mcp::server::start({nullptr, &runtime}, home.app_data(), mcp, app, options);
        if (!started) throw std::runtime_error(started.error());
        handle.emplace(std::move(*started));
        const auto record =
            mcp::endpoint::Endpoint::from_text(read_file(mcp::endpoint::path_in(home.app_data())));
        if (!record) throw std::runtime_error(record.error());
        token = record->token;
        port = static_cast<std::uint16_t>(std::stoi(handle->address().substr(10)));
    }
    ~RunningEndpoint() {
        handle.reset();
        runtime.join();
    }
    RunningEndpoint(const RunningEndpoint&) = delete;
    RunningEndpoint& operator=(const RunningEndpoint&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string bearer() const { return "Bearer " + token; }

    // The header fields of a well-formed request of an open session.
    wire::Fields fields(std::optional<std::string> session = std::nullopt) const {
        return request_fields(host(), bearer(), std::move(session));
    }
    // The same outside a session, with more fields after them.
    wire::Fields fields_and(const wire::Fields& more) const {
        wire::Fields out = fields();
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }

    wire::Reply post(const std::string& body, std::optional<std::string> session = std::nullopt) {
        auto reply = wire::exchange(port, wire::request("POST", "/mcp", fields(session), body));
        if (!reply) throw std::runtime_error("no reply");
        return *reply;
    }

    // Opens a session and returns its id.
    std::string initialize(std::string_view version = "2025-11-25") {
        const auto reply = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                                R"("protocolVersion":")" +
                                std::string(version) +
                                R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
        const auto id = reply.header("Mcp-Session-Id");
        if (reply.status != 200 || !id)
            throw std::runtime_error("initialize failed: " + reply.body);
        return *id;
    }
};

}  // namespace korvane::testing
