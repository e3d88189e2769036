// The laboratory pin read from a laboratory API key (`pin::from_key`) and the
// strict URL-safe base64 decoders under it.
//
// An input that starts with "{" is a payload: it is put into a key in both
// base64url forms, which must give the same pin. Any other input is a key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base64url.h"
#include "mcp/pin.h"
#include "support/fuzz.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, bool padded) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
        const unsigned bits = (b(0) << 16) | (b(1) << 8) | b(2);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(bits >> shift) & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned bits = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(bits >> 18) & 0x3F];
        out += kAlphabet[(bits >> 12) & 0x3F];
        if (rest == 2) out += kAlphabet[(bits >> 6) & 0x3F];
        if (padded) out.append(3 - rest, '=');
    }
    return out;
}

// One encoded text has one meaning: what decodes is exactly the encoding of
// what it decodes to.
void check_decoders(std::string_view text) {
    using namespace korvane::base64url;
    if (const auto bytes = decode_unpadded(text)) {
        KORVANE_FUZZ_CHECK(encode(*bytes, false) == text, "unpadded text is canonical");
    }
    if (const auto bytes = decode_padded(text)) {
        KORVANE_FUZZ_CHECK(encode(*bytes, true) == text, "padded text is canonical");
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
        const auto unpadded = pin::from_key("eyJhbGciOiJIUzI1NiJ9." + encode(text, false) + ".sig");
        const auto padded = pin::from_key("eyJhbGciOiJIUzI1NiJ9." + encode(text, true) + ".sig");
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
