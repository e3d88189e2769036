/*
 * Reads Quarn's internal API with GET and turns each outcome into a value or a ToolError. `get`
 * joins `base` and the path, refuses it through `sent_as_written` before any request is made,
 * appends the form-encoded query, adds the session token, and maps transport failures, statuses
 * outside 2xx (through `classify`) and unreadable bodies to errors of different kinds. `whoami`
 * calls `get` on "/users/current" and hands the answer to `read_whoami`, which requires a
 * non-empty e-mail address that is not a guest's. Each call makes its own client.
 */
#include "mcp/internal.h"

#include "json_fields.h"
#include "text.h"
#include "whatwg_url.h"

namespace korvane::mcp::internal {
namespace {

using json = nlohmann::json;

// Offline, with the transport's own text as the hint.
ToolError unreachable(const http::TransportError& error) {
    return ToolError(ErrorKind::Offline, "Could not reach Quarn.").with_hint(error.text);
}

}  // namespace

nlohmann::ordered_json WhoAmI::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["email"] = email;
    out["technical_user"] = technical_user;
    return out;
}

// Plain concatenation: no slash is added or removed between the origin and the base path.
std::string base(const AppConfig& config) {
    return config.web_origin + std::string(kBasePath);
}

Result<http::Client> client(const AppConfig& config) {
    auto made = http::Client::create(
        {config.internal_connect_timeout, config.internal_total_timeout, std::nullopt});
    if (!made) {
        return std::unexpected(
            ToolError(ErrorKind::Offline, "Could not create an HTTP client: " + made.error()));
    }
    return std::move(*made);
}

// The body is converted lossily to UTF-8 before it is read, so bytes that are not valid UTF-8 do
// not fail the read by themselves; a body of only white space, such as "  \n", gives JSON null.
std::expected<json, std::string> read_body(std::string_view body) {
    const std::string text = text::to_utf8_lossy(body);
    if (text::trim(text).empty()) return json(nullptr);
    return json_fields::read(text);
}

Result<json> get(const AppConfig& config, const SessionToken& token, std::string_view path,
                 const QueryPairs& query, std::stop_token stop) {
    auto http_client = client(config);
    if (!http_client) return std::unexpected(http_client.error());
    // Only base and path are checked; the query is appended afterwards in form-encoded shape.
    auto url = sent_as_written(base(config) + std::string(path));
    if (!url) return std::unexpected(url.error());

    const http::Request request =
        token.authorize({http::with_query(*url, http::form_urlencode(query)), std::nullopt});
    auto response = http_client->get(request, {}, stop);
    if (!response) {
        // A time-out is told apart from every other transport failure, which counts as Offline.
        if (response.error().timed_out) {
            return std::unexpected(ToolError(ErrorKind::Timeout, "Quarn did not answer in time."));
        }
        return std::unexpected(unreachable(response.error()));
    }
    // A body that could not be read whole counts as the empty text.
    if (response->body_error) response->body.clear();
    // Statuses outside 2xx are classified without their body being read.
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(classify(response->status, path));
    }
    auto value = read_body(response->body);
    if (!value) {
        return std::unexpected(
            ToolError(ErrorKind::RouteGone, "Quarn sent something this app could not read.")
                .with_hint(value.error()));
    }
    return std::move(*value);
}

// A non-object answer, or one whose `email` is absent, not a string or empty, is RouteGone.
Result<WhoAmI> read_whoami(const json& answer) {
    const json* email = nullptr;
    if (answer.is_object()) {
        if (const auto it = answer.find("email"); it != answer.end()) email = &*it;
    }
    if (email == nullptr || !email->is_string() || email->get_ref<const std::string&>().empty()) {
        return std::unexpected(
            ToolError(ErrorKind::RouteGone, "Quarn did not say who this session belongs to.")
                .with_hint("This uploader may be out of date."));
    }
    WhoAmI who{email->get<std::string>(), false};
    // A guest address, for example "Guest@x", counts as a lapsed sign-in rather than a bad answer.
    if (is_guest(who.email)) {
        return std::unexpected(
            ToolError(ErrorKind::AuthExpired, "The Quarn sign-in is no longer being accepted.")
                .with_hint("Sign in again in the agent window."));
    }
    // `answer` is known to be an object here; anything but a boolean true, including a missing key
    // or the string "true", gives false.
    const auto technical = answer.find("technicalUser");
    who.technical_user =
        technical != answer.end() && technical->is_boolean() && technical->get<bool>();
    return who;
}

Result<WhoAmI> whoami(const AppConfig& config, const SessionToken& token, std::stop_token stop) {
    auto answer = get(config, token, "/users/current", {}, std::move(stop));
    if (!answer) return std::unexpected(answer.error());
    return read_whoami(*answer);
}

Result<std::string> sent_as_written(std::string_view url) {
    if (!url::parse_as_written(url)) {
        return std::unexpected(
            ToolError(ErrorKind::NotAllowed,
                      "That path would not be sent as written, so it was not sent.")
                .with_hint(
                    "Use a path exactly as quarn_find_routes lists it. No request was made."));
    }
    return std::string(url);
}

// 401 and 403 give AuthExpired, 404 and 405 give RouteGone naming the path, 429 gives RateLimited,
// and 500 to 599 give Offline. Any other status, such as 302 or 418, is Internal, for example
// "Unexpected response from Quarn (302)."
ToolError classify(std::uint16_t status, std::string_view path) {
    if (status == 401 || status == 403) {
        return ToolError(ErrorKind::AuthExpired, "Quarn refused that request for this sign-in.")
            .with_hint("The session may have lapsed, or this account may not have access.")
            .with_status(status);
    }
    if (status == 404 || status == 405) {
        return ToolError(ErrorKind::RouteGone, "Quarn no longer has " + std::string(path) + ".")
            .with_hint("This uploader may be out of date.")
            .with_status(status);
    }
    if (status == 429) {
        return ToolError(ErrorKind::RateLimited, "Quarn is rate-limiting this app.")
            .with_status(status);
    }
    if (status >= 500 && status <= 599) {
        return ToolError(ErrorKind::Offline, "Quarn returned a server error.").with_status(status);
    }
    return ToolError(ErrorKind::Internal,
                     "Unexpected response from Quarn (" + std::to_string(status) + ").")
        .with_status(status);
}

// A case-insensitive prefix test in which only A to Z are folded: "GUEST@x" and "guestbook@x" both
// count, while "gue" is too short and gives false.
bool is_guest(std::string_view email) {
    constexpr std::string_view kGuest = "guest";
    if (email.size() < kGuest.size()) return false;
    for (std::size_t i = 0; i < kGuest.size(); ++i) {
        char c = email[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kGuest[i]) return false;
    }
    return true;
}

}  // namespace korvane::mcp::internal
