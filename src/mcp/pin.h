// The laboratory pin: the facility and laboratory that the laboratory API key
// was issued for, read from the key's payload. Named-route tools act only on
// projects of that facility and laboratory. The key's signature is not
// checked here; the laboratory API checks the key on every request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace korvane::mcp::pin {

struct Pin {
    // Never empty; exactly as the key states them.
    std::string facility;
    std::string laboratory;

    bool operator==(const Pin&) const = default;
};

// The pin stated in the key's payload (the second of its dot-separated parts,
// base64url with or without padding, a JSON object with "facilityCode" and
// "laboratoryCode"). None for anything else; the caller words the refusal.
std::optional<Pin> from_key(std::string_view key);

// A project id FACILITY:YEAR:NUMBER of the pin's facility (ASCII case
// ignored); nothing is sent for one that fails. Its year and number hold no
// "/", "\", ";" or "%", and the whole id is a plain path segment however
// loosely a server reads it (`manifest::is_plain_segment`).
Result<void> check_id(const Pin& pin, std::string_view id);

// A project record's laboratory code, which must be present and be the pin's
// laboratory (ASCII case ignored).
Result<void> check_laboratory(const Pin& pin, std::optional<std::string_view> code);

}  // namespace korvane::mcp::pin
