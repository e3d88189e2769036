/*
 * Reads the `sub`, `exp` and `iat` claims from the payload of a session token into SessionClaims,
 * with both times turned from seconds into milliseconds. A payload that does not decode, is not an
 * object, or lacks any of the three claims gives no claims.
 */
#include "mcp/identity.h"

#include <array>
#include <limits>
#include <string>

#include "base64url.h"
#include "json_fields.h"

namespace korvane::mcp {

namespace identity {

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
    // kMax / 1000 is the largest number of seconds that can be multiplied without overflow;
    // anything above it gives kMax.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

}  // namespace identity

namespace {

// A claim that is present must be a non-negative integer; null counts as absent.
bool read_seconds(const nlohmann::json& object, const char* name,
                  std::optional<std::uint64_t>& slot) {
    const auto it = object.find(name);
    // Returns true but leaves `slot` empty, so `parse` later refuses the token for the missing
    // claim.
    if (it == object.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
        slot = it->get<std::uint64_t>();
        return true;
    }
    // "-0" reads as a signed zero.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return false;
    slot = 0;
    return true;
}

}  // namespace

std::optional<SessionClaims> SessionClaims::parse(std::string_view token) {
    const auto bytes = base64url::decode_payload(token);
    if (!bytes) return std::nullopt;

    static constexpr std::array<std::string_view, 3> kClaims = {"sub", "exp", "iat"};
    auto object = json_fields::parse_object(*bytes, kClaims);
    if (!object) return std::nullopt;

    std::optional<std::string> sub;
    if (const auto it = object->find("sub"); it != object->end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        sub = it->get<std::string>();
    }
    std::optional<std::uint64_t> exp;
    std::optional<std::uint64_t> iat;
    if (!read_seconds(*object, "exp", exp) || !read_seconds(*object, "iat", iat)) {
        return std::nullopt;
    }
    // All three claims are required, and `sub` must be non-empty: an `exp` given as null therefore
    // gives no claims.
    if (!sub || sub->empty() || !exp || !iat) return std::nullopt;
    return SessionClaims{std::move(*sub), identity::seconds_to_ms(*exp),
                         identity::seconds_to_ms(*iat)};
}

}  // namespace korvane::mcp
