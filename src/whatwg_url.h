// Whether an http(s) URL would be sent exactly as written. A WHATWG URL
// parser rewrites many texts on its way to the wire: it resolves "." and
// ".." segments (also written "%2e"), turns "\" into "/", percent-encodes
// spaces, controls, braces and non-ASCII characters, lower-cases the host,
// drops a default port, and more. No packaged C++ parser follows that
// standard, so this module checks the standard's serialisation rules for
// the http and https schemes itself: a text passes only when parsing it and
// writing it back would give the very same bytes.
//
// One deliberate difference: a host label beginning "xn--" (an
// internationalised name in its ASCII form) is refused, since telling a
// valid one from an invalid one needs Unicode's IDNA tables. A refusal only
// means that nothing is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::url {

struct Parts {
    std::string scheme;  // "http" or "https"
    std::string username;
    std::string password;
    std::string host;  // as written; an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;
    std::string path;  // begins with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The text's parts when it is an http or https URL that a WHATWG parser
// would serialise back to exactly `text`; otherwise a short reason.
std::expected<Parts, std::string> parse_as_written(std::string_view text);

}  // namespace korvane::url
