#include "mcp/manifest.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "text.h"

namespace korvane::mcp::manifest {
namespace {

using json = nlohmann::json;

std::expected<std::string, std::string> text_member(const json& object, const char* key,
                                                    std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(std::string(where) + ": missing \"" + key + "\"");
    if (!it->is_string()) {
        return std::unexpected(std::string(where) + ": \"" + key + "\" is not a string");
    }
    return it->get<std::string>();
}

std::expected<Route, std::string> read_route(const json& value, std::size_t index) {
    const std::string where = "route " + std::to_string(index);
    if (!value.is_object()) return std::unexpected(where + ": not an object");
    Route route;
    auto path = text_member(value, "path", where);
    if (!path) return std::unexpected(path.error());
    route.path = std::move(*path);
    auto capability = text_member(value, "capability", where);
    if (!capability) return std::unexpected(capability.error());
    route.capability = std::move(*capability);

    const auto methods = value.find("methods");
    if (methods == value.end()) return std::unexpected(where + ": missing \"methods\"");
    if (!methods->is_array()) return std::unexpected(where + ": \"methods\" is not an array");
    for (const auto& method : *methods) {
        if (!method.is_string()) return std::unexpected(where + ": a method is not a string");
        route.methods.push_back(method.get<std::string>());
    }

    const auto effects = value.find("effects");
    if (effects == value.end()) return std::unexpected(where + ": missing \"effects\"");
    if (!effects->is_object()) return std::unexpected(where + ": \"effects\" is not an object");
    for (const auto& [method, effect] : effects->items()) {
        if (!effect.is_string()) return std::unexpected(where + ": an effect is not a string");
        route.effects.emplace(method, effect.get<std::string>());
    }
    return route;
}

// The readings of one segment that are explored. A real name has about one
// reading per escape layer, parameter cut and normalised form: an id escaped
// three times, with a parameter at each depth and a full-width letter, has
// some twenty. Past this bound the segment is refused, so a crafted one can
// neither make us work long nor go unjudged.
constexpr std::size_t kMostReadings = 64;

// A segment once its "%XX" escapes are decoded.
std::string percent_decoded(std::string_view segment) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 &&
            hex(segment[i + 2]) >= 0) {
            out += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
            i += 2;
        } else {
            out += segment[i];
        }
    }
    return out;
}

// A segment without its parameters: everything from the first ";" dropped.
std::string without_parameters(std::string_view segment) {
    return std::string(segment.substr(0, segment.find(';')));
}

// The compatibility form (NFKC) of valid UTF-8 text; none if it cannot be
// made.
std::optional<std::string> compatibility_form(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || nfkc == nullptr) return std::nullopt;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                        sink, nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// UTF-8 too: a lenient decoder reads the overlong "%c0%ae" as "." and
// "%c0%af" as "/".
bool names_itself(std::string_view reading) {
    return text::is_valid_utf8(reading) && reading != "." && reading != ".." &&
           reading.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

std::expected<Catalogue, std::string> read_catalogue(std::string_view text) {
    json document;
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (!document.is_object()) return std::unexpected(std::string("not a JSON object"));
    Catalogue catalogue;
    auto sha = text_member(document, "webapp_sha", "the catalogue");
    if (!sha) return std::unexpected(sha.error());
    catalogue.webapp_sha = std::move(*sha);

    const auto routes = document.find("routes");
    if (routes == document.end()) return std::unexpected(std::string("missing \"routes\""));
    if (!routes->is_array()) return std::unexpected(std::string("\"routes\" is not an array"));
    catalogue.routes.reserve(routes->size());
    for (std::size_t i = 0; i < routes->size(); ++i) {
        auto route = read_route((*routes)[i], i + 1);
        if (!route) return std::unexpected(route.error());
        catalogue.routes.push_back(std::move(*route));
    }
    return catalogue;
}

Catalogue catalogue_or_stop(std::string_view text) {
    auto read = read_catalogue(text);
    if (!read) {
        std::fprintf(stderr, "routes.json is generated and must parse: %s\n", read.error().c_str());
        std::abort();
    }
    return std::move(*read);
}

const Catalogue& catalogue() {
    static const Catalogue CATALOGUE = catalogue_or_stop(catalogue_text());
    return CATALOGUE;
}

bool is_plain_segment(std::string_view segment) {
    std::vector<std::string> readings{std::string(segment)};
    // Each reading is judged, then the readings one more step makes of it
    // join the list; the list only grows, so this ends once no step makes a
    // new reading or the bound is reached.
    for (std::size_t next = 0; next < readings.size(); ++next) {
        const std::string reading = readings[next];
        if (!names_itself(reading)) return false;
        const auto normalised = compatibility_form(reading);
        if (!normalised) return false;
        for (std::string made :
             {percent_decoded(reading), without_parameters(reading), *normalised}) {
            if (std::find(readings.begin(), readings.end(), made) != readings.end()) continue;
            if (readings.size() == kMostReadings) return false;
            readings.push_back(std::move(made));
        }
    }
    return true;
}

bool is_plain_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    const auto chars = text::code_points(path);
    if (!chars) return false;
    for (const char32_t c : *chars) {
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control || text::is_white_space(c) || c == U'#' || c == U'?' || c == U'\\') {
            return false;
        }
    }
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        if (!is_plain_segment(path.substr(start, end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace korvane::mcp::manifest
