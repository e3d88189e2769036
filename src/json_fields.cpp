#include "json_fields.h"

#include <algorithm>
#include <vector>

namespace korvane::json_fields {

using json = nlohmann::json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A failure at a place in the text, written as nlohmann writes its own.
json::parse_error refusal_at(std::size_t read_total, std::size_t lines_read,
                             std::size_t read_on_line, const std::string& what) {
    return json::parse_error::create(
        101, nlohmann::detail::position_t{read_total, read_on_line, lines_read},
        "syntax error while parsing value - " + what, nullptr);
}

// Throws for what nlohmann would read but a text from outside may not hold:
// a byte-order mark (nlohmann skips one), a NUL byte (nlohmann takes it for
// the end of the text, so "{}\0junk" would read as "{}"), and nesting past
// kMaxDepth, found in one pass before any value is built, so a deep text
// costs no more than its length and nothing later walks it level by level.
void screen(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) {
        throw refusal_at(kByteOrderMark.size(), 0, kByteOrderMark.size(),
                         "byte-order mark before the value; last read: '<U+FEFF>'");
    }
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t lines = 0;
    std::size_t line_start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\0') {
            throw json::parse_error::create(
                101, at + 1,
                "syntax error while parsing value - invalid literal; last read: '<U+0000>'",
                nullptr);
        }
        if (c == '\n') {
            ++lines;
            line_start = at + 1;
        }
        // Brackets inside a string are text, not nesting.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                throw refusal_at(at + 1, lines, at + 1 - line_start,
                                 "nesting deeper than " + std::to_string(kMaxDepth) +
                                     " levels; last read: '" + c + "'");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

Parsed parse(std::string_view text, std::span<const std::string_view> fields) {
    screen(text);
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

std::expected<json, std::string> read(std::string_view text) {
    try {
        screen(text);
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& error) {
        return std::unexpected(error_text(error));
    }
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
