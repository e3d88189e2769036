// Who is signed in: the claims read from the payload of the Quarn session
// token, the text between its first and second ".". Nothing is verified
// cryptographically; the token is only ever handed back to Quarn, which
// does. `SessionClaims` itself is declared with the shared records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mcp/records.h"

namespace korvane::mcp::identity {

// Seconds since the Unix epoch as milliseconds, saturating at the largest
// value instead of overflowing.
std::uint64_t seconds_to_ms(std::uint64_t seconds);

}  // namespace korvane::mcp::identity
