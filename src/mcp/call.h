// Quarn's public laboratory API, read with the laboratory API key for the
// agent's named-route tools. Every request has its own client; nothing is
// retried.
#pragma once

#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "errors.h"
#include "http.h"

namespace korvane::mcp::call {

// A client that authorises every request with the key. A key holding a
// byte that cannot stand in a header is refused before anything is built.
Result<http::Client> client_for(const AppConfig& config, std::string_view key);

// GET {api_origin}/v0{path} once the URL check passes. A 2xx answer gives its
// JSON (null for an empty body or one that could not be read whole); any
// other status the laboratory API's own error for it.
Result<nlohmann::json> get_json(const AppConfig& config, std::string_view key,
                                std::string_view path, std::stop_token stop = {});

}  // namespace korvane::mcp::call
