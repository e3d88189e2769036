// The agent settings file as the application reads it at launch
// (`Settings::from_text`). Settings it accepts are written and read again
// unchanged.
#include <cstddef>
#include <cstdint>

#include "mcp/settings.h"
#include "support/fuzz.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::mcp::settings::Settings;
    const std::string_view text = korvane::fuzz::as_text(data, size);

    const auto settings = Settings::from_text(text);
    if (!settings) {
        KORVANE_FUZZ_CHECK(!settings.error().empty(), "a refusal says what is wrong");
        return 0;
    }
    KORVANE_FUZZ_CHECK(korvane::text::is_valid_utf8(text), "an accepted file is UTF-8");
    KORVANE_FUZZ_CHECK(korvane::fuzz::json_text_bytes(text), "an accepted file is JSON text");
    const auto again = Settings::from_text(settings->to_text());
    KORVANE_FUZZ_CHECK(again.has_value(), "the written settings read");
    KORVANE_FUZZ_CHECK(*again == *settings, "the written settings read back unchanged");
    return 0;
}
