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

    const bool accepted = korvane::fuzz::check_reads_back(
        text, [](std::string_view file) { return Settings::from_text(file); },
        [](const Settings& settings) { return settings.to_text(); });
    if (accepted) {
        KORVANE_FUZZ_CHECK(korvane::text::is_valid_utf8(text), "an accepted file is UTF-8");
    }
    return 0;
}
