// The laboratory pin read from a laboratory API key (`pin::from_key`) and the
// strict URL-safe base64 decoders under it.
//
// An input that starts with "{" is a payload: it is put into a key in both
// base64url forms, which must give the same pin. Any other input is a key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base64url.h"
#include "encoding.h"
#include "mcp/pin.h"
#include "support/fuzz.h"

namespace {

using korvane::testing::base64url_encode;

// One encoded text has one meaning: what decodes is exactly the encoding of
// what it decodes to.
void check_decoders(std::string_view text) {
    using namespace korvane::base64url;
    if (const auto bytes = decode_unpadded(text)) {
        KORVANE_FUZZ_CHECK(base64url_encode(*bytes, false) == text, "unpadded text is canonical");
    }
    if (const auto bytes = decode_padded(text)) {
        KORVANE_FUZZ_CHECK(base64url_encode(*bytes, true) == text, "padded text is canonical");
    }
}

void check_pin(const std::optional<korvane::mcp::pin::Pin>& pin) {
    if (!pin) return;
    KORVANE_FUZZ_CHECK(!pin->facility.empty() && !pin->laboratory.empty(), "claims are not empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pin = korvane::mcp::pin;
    const std::string_view text = korvane::fuzz::as_text(data, size);

    if (text.starts_with('{')) {
        const auto unpadded =
            pin::from_key("eyJhbGciOiJIUzI1NiJ9." + base64url_encode(text, false) + ".sig");
        const auto padded =
            pin::from_key("eyJhbGciOiJIUzI1NiJ9." + base64url_encode(text, true) + ".sig");
        KORVANE_FUZZ_CHECK(unpadded == padded, "both forms of a payload mean the same");
        if (unpadded) {
            KORVANE_FUZZ_CHECK(korvane::fuzz::json_text_bytes(text), "a pin only from JSON text");
        }
        check_pin(unpadded);
        return 0;
    }
    check_decoders(text);
    const auto found = pin::from_key(text);
    check_pin(found);
    if (found) {
        // The payload is the second part of the key.
        const auto first = text.find('.');
        const auto payload = text.substr(first + 1, text.find('.', first + 1) - first - 1);
        check_decoders(payload);
    }
    return 0;
}
