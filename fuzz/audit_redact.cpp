// The allow-list redaction of an agent's call arguments (`audit::redact`) and
// the audit record that carries them. Only the values of allow-listed keys
// pass; every other value becomes the marker of its type, so no text that an
// agent sent under another key reaches the log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/audit.h"
#include "support/fuzz.h"

namespace {

using nlohmann::json;

constexpr std::string_view kAllowed[] = {
    "slot",     "mode",      "tail",       "path",        "limit",        "paths",
    "job_id",   "run_id",    "offset",     "paused",      "file_id",      "keyword",
    "filename", "disk_size", "project_id", "template_id", "machine_type", "environment_id"};

bool allowed(std::string_view key) {
    return std::find(std::begin(kAllowed), std::end(kAllowed), key) != std::end(kAllowed);
}

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (const unsigned char c : text)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::string marker(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "<redacted: null>";
        case json::value_t::boolean:
            return "<redacted: bool>";
        case json::value_t::string:
            return "<redacted: " + std::to_string(characters(value.get<std::string>())) + " chars>";
        case json::value_t::array:
            return "<redacted: " + std::to_string(value.size()) + " items>";
        case json::value_t::object:
            return "<redacted: " + std::to_string(value.size()) + " keys>";
        default:
            return "<redacted: number>";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace audit = korvane::mcp::audit;
    const json args = json::parse(korvane::fuzz::as_text(data, size), nullptr,
                                  /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;

    const json out = audit::redact(args);
    if (!args.is_object()) {
        KORVANE_FUZZ_CHECK(out == "<redacted: arguments were not an object>", "one marker");
        return 0;
    }
    KORVANE_FUZZ_CHECK(out.is_object() && out.size() == args.size(), "the same keys");
    for (const auto& [key, value] : args.items()) {
        KORVANE_FUZZ_CHECK(out.contains(key), key);
        const json& shown = out[key];
        if (allowed(key)) {
            KORVANE_FUZZ_CHECK(shown == value, "an allow-listed value passes whole");
            continue;
        }
        // Nothing of the value but its type and size survives (a text only
        // where it spells its own marker).
        KORVANE_FUZZ_CHECK(shown == marker(value), key);
    }

    const auto record = audit::Record::make("quarn_request", korvane::mcp::ConsentClass::Read,
                                            korvane::mcp::Decision::AutoApproved, args);
    KORVANE_FUZZ_CHECK(record.args == out, "the record carries the redacted arguments");
    (void)record.to_json().dump();
    return 0;
}
