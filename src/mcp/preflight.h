// The preflight: after a sign-in, and whenever the user asks, every probe's
// route of the fingerprint document is requested as the signed-in user and
// each answer judged against the shape recorded for it. The report says
// which capabilities can no longer be trusted, whether Quarn's core failed
// for this uploader, and whether the check could run at all. It is started
// by `mcp::signin::spawn_preflight` (mcp/signin.h), which stores the report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "mcp/records.h"
#include "mcp/token.h"

namespace korvane::mcp::preflight {

// The top-level form a successful answer must have.
enum class Shape : std::uint8_t {
    Object,
    // An object whose `items` is an array: a paged list.
    Envelope,
    Array,
};

// The JSON kind a checked value must have; null is none of them.
enum class FieldKind : std::uint8_t { String, Number, Boolean, Array, Object };

struct FieldCheck {
    // A slash path into the answer ("items/0/name").
    std::string at;
    FieldKind kind = FieldKind::String;
    bool operator==(const FieldCheck&) const = default;
};

// One route of the fingerprint document and the shape it is known to answer in.
struct Probe {
    std::string capability;
    std::string path;
    Shape shape = Shape::Object;
    bool confirmed = false;
    std::vector<FieldCheck> envelope;
    // Checks on the first element of the collection that the first check's
    // `at` names; each followed from the answer's root.
    std::vector<FieldCheck> element;
    // Query parameters, ordered by name.
    std::map<std::string, std::string> params;
    bool operator==(const Probe&) const = default;
};

// What the collection that element checks look into holds.
enum class Collection { WithElements, Empty, NoArray };

// At most this many probe requests of one run are in flight at once.
inline constexpr std::size_t kMaxInFlight = 8;

// The report of a preflight that could not run its probes.
Report inconclusive();

// The identity check, then every probe with at most kMaxInFlight requests
// outstanding, started in document order; results in the order the requests
// finished. Never fails: a failed identity check gives the inconclusive
// report. A stop request ends the run early with whatever finished.
Report run(const AppConfig& config, const SessionToken& token, std::stop_token stop = {});

// The verdict on one answer: `status` 0 when there was no usable answer.
Verdict classify(const Probe& probe, std::uint16_t status, const nlohmann::json& answer);

// The value at a slash path: object members by exact name, array elements by
// unsigned decimal index; none when the path leads nowhere.
const nlohmann::json* walk(const nlohmann::json& value, std::string_view path);

Collection first_element_collection(const nlohmann::json& answer, std::string_view at);

// The report of these results, kept as given.
Report summarise(std::vector<ProbeResult> results);

// The standard-error line of a finished, conclusive preflight (without its
// line break). `webapp_sha` names the web-app build the route catalogue
// describes.
std::string summary_line(const Report& report, std::string_view webapp_sha);

}  // namespace korvane::mcp::preflight
