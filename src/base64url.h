// Base64 with the URL- and filename-safe alphabet ("-" and "_" in place of
// "+" and "/"), decoding only. Both forms are strict: a symbol outside the
// alphabet, a final symbol whose unused bits are not zero, or padding where
// the form has none gives no result, so one encoded text has one meaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::base64url {

// Without padding: "=" is refused anywhere, and a length of 4n + 1 symbols
// cannot be a whole number of bytes.
std::optional<std::string> decode_unpadded(std::string_view text);

// With canonical padding: a multiple of four symbols, the last group padded
// with exactly the one or two "=" that its length needs, and none elsewhere.
std::optional<std::string> decode_padded(std::string_view text);

// The second dot-separated part of a token ("header.payload.signature"),
// decoded in either form; none when there is no dot or it does not decode.
std::optional<std::string> decode_payload(std::string_view token);

}  // namespace korvane::base64url
