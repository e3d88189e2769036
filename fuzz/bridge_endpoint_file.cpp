// The bridge's own reader of the discovery file (`decode_endpoint`) and its
// UTF-8 helpers. Built as korvane-mcp is: it links nothing of the
// application. A record it accepts, written out again as JSON, reads back
// unchanged; a refusal always says where it stopped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../bridge/locator.h"
#include "support/fuzz.h"

namespace {

using korvane::bridge::Endpoint;

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string written(const Endpoint& record) {
    return "{\"schema\": " + std::to_string(record.schema) +
           ", \"enabled\": " + (record.enabled ? "true" : "false") +
           ", \"url\": " + json_string(record.url) + ", \"token\": " + json_string(record.token) +
           ", \"pid\": " + std::to_string(record.pid) +
           ", \"app_version\": " + json_string(record.app_version) + "}";
}

// "... at line L column C", with L and C decimal numbers.
bool ends_with_position(std::string_view error) {
    const auto digits_at_end = [](std::string_view& text) {
        std::size_t n = 0;
        while (n < text.size() && text[text.size() - 1 - n] >= '0' &&
               text[text.size() - 1 - n] <= '9') {
            ++n;
        }
        text.remove_suffix(n);
        return n > 0;
    };
    if (!digits_at_end(error) || !error.ends_with(" column ")) return false;
    error.remove_suffix(std::string_view(" column ").size());
    return digits_at_end(error) && error.ends_with(" at line ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bridge = korvane::bridge;
    const std::string_view text = korvane::fuzz::as_text(data, size);

    const std::string lossy = bridge::utf8_lossy(text);
    KORVANE_FUZZ_CHECK(bridge::is_utf8(lossy), "the lossy text is UTF-8");
    if (bridge::is_utf8(text)) KORVANE_FUZZ_CHECK(lossy == text, "UTF-8 passes unchanged");

    const auto record = bridge::decode_endpoint(text);
    if (!record) {
        KORVANE_FUZZ_CHECK(ends_with_position(record.error()), record.error());
        return 0;
    }
    const auto again = bridge::decode_endpoint(written(*record));
    KORVANE_FUZZ_CHECK(again.has_value(), again.error());
    KORVANE_FUZZ_CHECK(*again == *record, "the record written out reads back unchanged");
    return 0;
}
