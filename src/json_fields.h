// Reading declared records from JSON text. nlohmann keeps the last of two
// equal keys without a word, so a record's fields are watched while parsing
// and a field given twice is reported instead of silently replaced.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::json_fields {

struct Parsed {
    nlohmann::json value;
    // The first of the watched fields that the top-level object holds twice.
    std::optional<std::string> duplicate;
};

// Parses `text` as one JSON value with nothing but white space after it,
// watching the top-level object's keys named in `fields` (other keys may
// repeat). Throws nlohmann::json::exception for text that is not such a value.
Parsed parse(std::string_view text, std::span<const std::string_view> fields);

// The same for a record written as one JSON object: the object, or why the
// text is not one ("duplicate key `name`", "not a JSON object", or the
// parser's own text).
std::expected<nlohmann::json, std::string> parse_object(std::string_view text,
                                                        std::span<const std::string_view> fields);

// The reader's text for a failure, without nlohmann's "[json.exception.NAME.ID] "
// prefix: what was wrong, and where.
std::string error_text(const nlohmann::json::exception& error);

}  // namespace korvane::json_fields
