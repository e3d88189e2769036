#include "mcp/pin.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "base64url.h"
#include "json_fields.h"
#include "mcp/manifest.h"
#include "text.h"

namespace korvane::mcp::pin {
namespace {

using json = nlohmann::json;

constexpr std::string_view kRule =
    "The uploader only acts on projects in its own laboratory. This is a limit of the app, not "
    "a permission problem in Quarn.";

constexpr std::array<std::string_view, 2> kClaims{"facilityCode", "laboratoryCode"};

ToolError refusal(std::string message) {
    return ToolError(ErrorKind::NotAllowed, std::move(message)).with_hint(std::string(kRule));
}

// A claim that is a non-empty string; none when it is absent, null or empty.
// False when the member has any other type, which makes the payload unreadable.
bool read_claim(const json& claims, std::string_view name, std::optional<std::string>& out) {
    const auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    if (!it->get_ref<const std::string&>().empty()) out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<Pin> from_key(std::string_view key) {
    const auto bytes = base64url::decode_payload(key);
    if (!bytes) return std::nullopt;
    // The JSON reader would skip a byte-order mark; a JSON text has none.
    if (bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;

    json_fields::Parsed parsed;
    try {
        parsed = json_fields::parse(*bytes, kClaims);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (parsed.duplicate || !parsed.value.is_object()) return std::nullopt;

    std::optional<std::string> facility;
    std::optional<std::string> laboratory;
    if (!read_claim(parsed.value, kClaims[0], facility)) return std::nullopt;
    if (!read_claim(parsed.value, kClaims[1], laboratory)) return std::nullopt;
    if (!facility || !laboratory) return std::nullopt;
    return Pin{std::move(*facility), std::move(*laboratory)};
}

Result<void> check_id(const Pin& pin, std::string_view id) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto end = id.find(':', start);
        parts.push_back(id.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The id becomes one path segment. A "/", "\", ";" or "%" in its year or
    // number, or anything that a server decoding or normalising before it
    // routes reads as more than one segment, would lead past the project.
    const auto held_whole = [](std::string_view part) {
        return part.find_first_of("/\\;%") == std::string_view::npos;
    };
    const bool shaped = parts.size() == 3 && !parts[0].empty() && !parts[1].empty() &&
                        !parts[2].empty() && held_whole(parts[1]) && held_whole(parts[2]) &&
                        manifest::is_plain_segment(id);
    if (!shaped) {
        return std::unexpected(refusal("'" + std::string(id) +
                                       "' is not a project id. They look like " + pin.facility +
                                       ":2026:00042."));
    }
    if (!text::equals_ignoring_ascii_case(parts[0], pin.facility)) {
        return std::unexpected(refusal("Project '" + std::string(id) +
                                       "' is outside this laboratory's facility (" + pin.facility +
                                       "). Nothing was sent to Quarn."));
    }
    return {};
}

Result<void> check_laboratory(const Pin& pin, std::optional<std::string_view> code) {
    if (!code) {
        return std::unexpected(
            refusal("Quarn did not say which laboratory that project belongs to, so it was not "
                    "used. Nothing was changed."));
    }
    if (!text::equals_ignoring_ascii_case(*code, pin.laboratory)) {
        return std::unexpected(
            refusal("That project belongs to a different laboratory. Nothing was changed."));
    }
    return {};
}

}  // namespace korvane::mcp::pin
