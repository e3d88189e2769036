// The consent class of a tool call: how much the user must agree to before
// it runs. Reads run at once; every other class is refused in read-only mode
// and held for the user's approval in read-and-write mode.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "mcp/records.h"

namespace korvane::mcp::consent {

// The class that the static table gives a tool name (compared byte for byte);
// `always_confirm` for a name the table does not know.
ConsentClass table_class(std::string_view tool);

// The class of one call. A `quarn_request` is classified by the effect of its
// route: a read is `read`, a read that grants access `always_confirm`, and a
// write, or a method and path that form no catalogued route, fails before
// anyone is asked (`web_origin` is named in the refusal of a write).
// `quarn_find_routes` only searches the compiled-in catalogue: `read`. Any
// other tool takes its class from the table.
Result<ConsentClass> class_of(std::string_view tool, const nlohmann::json& args,
                              std::string_view web_origin);

}  // namespace korvane::mcp::consent
