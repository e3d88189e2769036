// Who the agent is talking to (the server identity with its instructions)
// and the three ready-made requests a client can offer its user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "mcp/transport.h"

namespace korvane::mcp::prompts {

inline constexpr std::string_view kServerName = "korvane-quarn";
// The application's version, as the discovery file gives it too.
inline constexpr std::string_view kServerVersion = "0.4.0";

// The instructions every client receives at initialisation: eleven lines
// (six paragraphs), the first naming the web app at `web_origin`.
std::string instructions(std::string_view web_origin);

// The identity answered to `initialize`; the same for every session.
transport::ServerInfo server_info(std::string_view web_origin);

// The `prompts/list` result: the three prompts in their fixed order.
nlohmann::ordered_json list();

// The `prompts/get` result for the prompt `name` (exact bytes), with every
// argument appended to its text; none when no prompt has that name. The
// prompt's declared arguments are not enforced.
std::optional<nlohmann::ordered_json> get(
    std::string_view name, const std::unordered_map<std::string, std::string>& arguments);

}  // namespace korvane::mcp::prompts
