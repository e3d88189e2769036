// The one reader of JSON text that comes from outside the process: MCP
// requests, Quarn's answers, the sign-in window's and the page's messages, and
// the files we read back. nlohmann is the parser; this reader refuses what
// nlohmann would take but no such text may hold (a byte-order mark, a NUL
// byte, nesting deeper than kMaxDepth), and it watches a record's fields,
// because nlohmann keeps the last of two equal keys without a word.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::json_fields {

// The most arrays and objects open at once, the outermost counted: a text of
// 128 nested arrays is read, one of 129 is refused. korvane-mcp's reader of
// the discovery file counts the same way.
inline constexpr int kMaxDepth = 128;

struct Parsed {
    nlohmann::json value;
    // The first of the watched fields that the top-level object holds twice.
    std::optional<std::string> duplicate;
};

// Parses `text` as one JSON value with nothing but white space after it,
// watching the top-level object's keys named in `fields` (other keys may
// repeat). Throws nlohmann::json::exception for text that is not such a value.
Parsed parse(std::string_view text, std::span<const std::string_view> fields);

// The same without watching fields or throwing: the value, or the reader's
// text for the failure (as error_text gives it).
std::expected<nlohmann::json, std::string> read(std::string_view text);

// The same for a record written as one JSON object: the object, or why the
// text is not one ("duplicate key `name`", "not a JSON object", or the
// parser's own text).
std::expected<nlohmann::json, std::string> parse_object(std::string_view text,
                                                        std::span<const std::string_view> fields);

// The reader's text for a failure, without nlohmann's "[json.exception.NAME.ID] "
// prefix: what was wrong, and where.
std::string error_text(const nlohmann::json::exception& error);

}  // namespace korvane::json_fields
