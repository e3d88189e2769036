#include "json_fields.h"

#include <algorithm>
#include <vector>

namespace korvane::json_fields {

using json = nlohmann::json;

Parsed parse(std::string_view text, std::span<const std::string_view> fields) {
    // nlohmann takes a NUL byte for the end of the text, so "{}\0junk" would
    // read as "{}"; no JSON text holds one, outside a string or inside it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw json::parse_error::create(
            101, nul + 1,
            "syntax error while parsing value - invalid literal; last read: '<U+0000>'", nullptr);
    }
    Parsed out;
    std::vector<std::string> seen;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !out.duplicate) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::find(fields.begin(), fields.end(), key) != fields.end()) {
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                    out.duplicate = key;
                } else {
                    seen.push_back(key);
                }
            }
        }
        return true;
    };
    out.value = json::parse(text.begin(), text.end(), watch);
    return out;
}

std::expected<json, std::string> parse_object(std::string_view text,
                                              std::span<const std::string_view> fields) {
    Parsed parsed;
    try {
        parsed = parse(text, fields);
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (parsed.duplicate) return std::unexpected("duplicate key `" + *parsed.duplicate + "`");
    if (!parsed.value.is_object()) return std::unexpected("not a JSON object");
    return std::move(parsed.value);
}

std::string error_text(const json::exception& error) {
    std::string_view what = error.what();
    if (const auto end = what.find("] "); what.starts_with('[') && end != what.npos) {
        what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace korvane::json_fields
