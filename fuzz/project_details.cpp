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
    (void)korvane::fuzz::check_reads_back(
        body, [](std::string_view text) { return ExperimentDetails::from_body(text); },
        [](const ExperimentDetails& details) { return details.to_json().dump(); });
    return 0;
}
