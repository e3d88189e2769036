// Reading the members of a call's or a prompt's argument object, shared by
// the request handling and the tool runner.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::mcp::arguments {

// A member of the arguments when it is a JSON string.
inline std::optional<std::string> string_member(const nlohmann::json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A member of the arguments, or null when there is none.
inline const nlohmann::json& member_or_null(const nlohmann::json& args, const char* name) {
    static const nlohmann::json kNull;
    if (!args.is_object()) return kNull;
    const auto it = args.find(name);
    return it == args.end() ? kNull : *it;
}

// A string as it is, a number or a boolean as its JSON text; none for null,
// an array or an object.
inline std::optional<std::string> scalar_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return std::nullopt;
}

}  // namespace korvane::mcp::arguments
