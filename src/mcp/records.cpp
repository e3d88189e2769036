/*
 * Gives each shared enumeration its snake_case wire name, parses the access mode back from text,
 * and writes the records as JSON objects whose keys follow declaration order.
 */
#include "mcp/records.h"

namespace korvane::mcp {

using ordered_json = nlohmann::ordered_json;

std::string_view wire_name(AccessMode mode) {
    switch (mode) {
        case AccessMode::ReadOnly:
            return "read_only";
        case AccessMode::ReadWrite:
            return "read_write";
    }
    // Reached only for a value outside the enumerators; it falls back to read_only.
    return "read_only";
}

std::string_view wire_name(ConsentClass consent_class) {
    switch (consent_class) {
        case ConsentClass::Read:
            return "read";
        case ConsentClass::WriteReversible:
            return "write_reversible";
        case ConsentClass::AlwaysConfirm:
            return "always_confirm";
    }
    // An out-of-range value is named always_confirm, the class that always asks.
    return "always_confirm";
}

std::string_view wire_name(Decision decision) {
    switch (decision) {
        case Decision::AutoApproved:
            return "auto_approved";
        case Decision::Refused:
            return "refused";
        case Decision::Approved:
            return "approved";
        case Decision::Denied:
            return "denied";
        case Decision::TimedOut:
            return "timed_out";
    }
    return "refused";
}

std::string_view wire_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Changed:
            return "changed";
        case Verdict::Gone:
            return "gone";
        case Verdict::Forbidden:
            return "forbidden";
        case Verdict::Unreachable:
            return "unreachable";
        case Verdict::Skipped:
            return "skipped";
    }
    return "unreachable";
}

// Exact, case-sensitive match, so "Read_Only" or " read_only" gives none; every wire_name result
// parses back.
std::optional<AccessMode> access_mode_from(std::string_view text) {
    if (text == "read_only") return AccessMode::ReadOnly;
    if (text == "read_write") return AccessMode::ReadWrite;
    return std::nullopt;
}

ordered_json PendingCall::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["tool"] = tool;
    out["class"] = wire_name(class_);
    // args is nlohmann::json, whose objects keep their keys sorted, so the converted keys appear
    // alphabetically.
    out["args"] = ordered_json(args);
    // An absent client is written as null, so the key is always present.
    out["client"] = or_null(client);
    out["expires_at_ms"] = expires_at_ms;
    return out;
}

ordered_json ProbeResult::to_json() const {
    ordered_json out = ordered_json::object();
    out["path"] = path;
    out["capability"] = capability;
    out["verdict"] = wire_name(verdict);
    out["confirmed"] = confirmed;
    return out;
}

ordered_json Report::to_json() const {
    ordered_json out = ordered_json::object();
    // Creating the array first makes results [] rather than missing when there are no probes.
    out["results"] = ordered_json::array();
    for (const auto& result : results)
        out["results"].push_back(result.to_json());
    // Written as a JSON array of strings, empty when nothing degraded.
    out["degraded"] = degraded;
    out["core_failed"] = core_failed;
    out["inconclusive"] = inconclusive;
    return out;
}

}  // namespace korvane::mcp
