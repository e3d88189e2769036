// Small text helpers shared by the modules: UTF-8 checks and the trimming
// rules of the readers and writers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::text {

bool is_valid_utf8(std::string_view bytes);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Trims Unicode white space at both ends (or one end) of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The longest beginning of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The Unicode scalar values of `bytes`; none when it is not valid UTF-8.
std::optional<std::u32string> code_points(std::string_view bytes);

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Only the ASCII letters change case; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvane::text
