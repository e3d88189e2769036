// The laboratory API's project record as the application reads a response
// body (`ExperimentDetails::from_body`). A record it accepts, written as the
// page receives it, reads back unchanged.
#include <cstddef>
#include <cstdint>

#include "commands/api.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::commands::api::ExperimentDetails;
    const std::string_view body = korvane::fuzz::as_text(data, size);
    const auto details = ExperimentDetails::from_body(body);
    if (!details) {
        KORVANE_FUZZ_CHECK(!details.error().empty(), "a refusal says what is wrong");
        return 0;
    }
    KORVANE_FUZZ_CHECK(korvane::fuzz::json_text_bytes(body), "an accepted body is JSON text");
    const std::string written = details->to_json().dump();
    const auto again = ExperimentDetails::from_body(written);
    KORVANE_FUZZ_CHECK(again.has_value(), "the written record reads");
    KORVANE_FUZZ_CHECK(*again == *details, "the written record reads back unchanged");
    return 0;
}
