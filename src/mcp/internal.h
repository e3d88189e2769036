// Quarn's internal API, the interface of its web app, read as the signed-in
// user: every request carries the session token. The tools, the activity
// summary and the preflight read it through `get`; `whoami` is the identity
// check. Nothing is kept between calls: every request has its own client,
// and nothing is retried (`retryable` only tells the caller).
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "errors.h"
#include "http.h"
#include "mcp/token.h"

namespace korvane::mcp::internal {

inline constexpr std::string_view kBasePath = "/sections/data/api";

// Name-value pairs appended as a form-encoded query, in list order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Who the session belongs to: the result of the quarn_whoami tool.
struct WhoAmI {
    std::string email;
    bool technical_user = false;

    // Exactly the keys "email" and "technical_user", in that order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const WhoAmI&) const = default;
};

// {web_origin}/sections/data/api
std::string base(const AppConfig& config);

// A client with the internal API's time-outs and no header of its own.
Result<http::Client> client(const AppConfig& config);

// GET {base}{path}, the pairs appended after the URL check, with the
// session token. A 2xx answer gives its JSON (null for an empty body or one
// that could not be read whole); any other status the error of `classify`.
Result<nlohmann::json> get(const AppConfig& config, const SessionToken& token,
                           std::string_view path, const QueryPairs& query,
                           std::stop_token stop = {});

// The signed-in user: "/users/current" must name an e-mail address that is
// not a guest's.
Result<WhoAmI> whoami(const AppConfig& config, const SessionToken& token,
                      std::stop_token stop = {});

// The identity in the answer of "/users/current" (see `whoami`).
Result<WhoAmI> read_whoami(const nlohmann::json& answer);

// The URL when a WHATWG URL parser would send it exactly as written (see
// whatwg_url.h); otherwise the not-sent-as-written error, and nothing is sent.
Result<std::string> sent_as_written(std::string_view url);

// The error for an internal-API status outside 200 to 299; `path` is the
// path given to `get`.
ToolError classify(std::uint16_t status, std::string_view path);

// A 2xx answer's body as JSON: null when it is empty after trimming white
// space, else the one JSON value it holds, or the JSON reader's error text.
std::expected<nlohmann::json, std::string> read_body(std::string_view body);

// An address beginning with "guest", in any letter case.
bool is_guest(std::string_view email);

}  // namespace korvane::mcp::internal
