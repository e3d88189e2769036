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

    const bool accepted = korvane::fuzz::check_reads_back(
        text, [](std::string_view file) { return Endpoint::from_text(file); },
        [](const Endpoint& record) { return record.to_text(); });
    if (accepted) {
        // Every string of a JSON text is UTF-8, and outside them only ASCII may stand.
        KORVANE_FUZZ_CHECK(korvane::text::is_valid_utf8(text), "an accepted file is UTF-8");
    }
    return 0;
}
