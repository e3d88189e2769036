/*
 * Builds a one-off authorised HTTP client for each request and sends a single GET to the
 * laboratory API, turning each stage's failure into a tool error. client_for checks the Bearer
 * header value before creating a client with the configured timeouts. get_json then checks the
 * URL, sends the request, and maps transport failures, non-2xx statuses and unreadable bodies, in
 * that order.
 */
#include "mcp/call.h"

#include "credentials.h"
#include "mcp/internal.h"

namespace korvane::mcp::call {

Result<http::Client> client_for(const AppConfig& config, std::string_view key) {
    std::string value = "Bearer " + std::string(key);
    // The check runs on the whole header value, "Bearer " followed by the key, so a key holding a
    // forbidden byte fails before any client exists.
    if (credentials::has_forbidden_bytes(value)) {
        return std::unexpected(errors::key_has_forbidden_characters());
    }
    auto made = http::Client::create(
        {config.api_connect_timeout, config.api_total_timeout, std::move(value)});
    if (!made) {
        return std::unexpected(
            ToolError(ErrorKind::Offline, "Could not create an HTTP client: " + made.error()));
    }
    return std::move(*made);
}

Result<nlohmann::json> get_json(const AppConfig& config, std::string_view key,
                                std::string_view path, std::stop_token stop) {
    auto client = client_for(config, key);
    if (!client) return std::unexpected(client.error());
    auto url = internal::sent_as_written(config.api_origin + "/v0" + std::string(path));
    if (!url) return std::unexpected(url.error());

    auto response = client->get({*url, std::nullopt}, {}, std::move(stop));
    // Time-outs included: this client has no error of its own for them.
    if (!response) {
        return std::unexpected(ToolError(ErrorKind::Offline, "Could not reach Quarn.")
                                   .with_hint(response.error().text));
    }
    // A body that could not be read whole counts as the empty text.
    if (response->body_error) response->body.clear();
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(errors::classify_status(response->status, response->body));
    }
    auto value = internal::read_body(response->body);
    if (!value) {
        return std::unexpected(
            ToolError(ErrorKind::Internal, "Quarn sent something this app could not read.")
                .with_hint(value.error()));
    }
    return std::move(*value);
}

}  // namespace korvane::mcp::call
