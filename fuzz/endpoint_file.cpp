// The discovery file as the application reads it back (`Endpoint::from_text`).
// A record it accepts is written and read again unchanged.
#include <cstddef>
#include <cstdint>

#include "mcp/endpoint.h"
#include "support/fuzz.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::mcp::endpoint::Endpoint;
    const std::string_view text = korvane::fuzz::as_text(data, size);

    const auto record = Endpoint::from_text(text);
    if (!record) {
        KORVANE_FUZZ_CHECK(!record.error().empty(), "a refusal says what is wrong");
        return 0;
    }
    // Every string of a JSON text is UTF-8, and outside them only ASCII may stand.
    KORVANE_FUZZ_CHECK(korvane::text::is_valid_utf8(text), "an accepted file is UTF-8");
    KORVANE_FUZZ_CHECK(korvane::fuzz::json_text_bytes(text), "an accepted file is JSON text");
    const auto again = Endpoint::from_text(record->to_text());
    KORVANE_FUZZ_CHECK(again.has_value(), "the written record reads");
    KORVANE_FUZZ_CHECK(*again == *record, "the written record reads back unchanged");
    return 0;
}
