// The sign-in page's token message (`signin::parse_message`) and the claims
// read from a session token (`SessionClaims::parse`).
//
// An input that starts with "{" is a token message. One that starts with "~"
// is a token payload (the rest of the input): it is put into a token in both
// base64url forms, which must give the same claims, and that token into a
// message. Any other input is a token.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "encoding.h"
#include "mcp/identity.h"
#include "mcp/records.h"
#include "mcp/signin.h"
#include "support/fuzz.h"

namespace {

using korvane::mcp::SessionClaims;

void check_claims(const std::optional<SessionClaims>& claims) {
    if (!claims) return;
    KORVANE_FUZZ_CHECK(!claims->sub.empty(), "a subject is named");
    // Seconds as milliseconds, saturated rather than wrapped.
    for (const std::uint64_t ms : {claims->exp_ms, claims->iat_ms}) {
        KORVANE_FUZZ_CHECK(ms % 1000 == 0 || ms == std::numeric_limits<std::uint64_t>::max(),
                           "whole seconds or the saturated value");
    }
}

// What the page's message gives is the token it carried, with the claims that
// the token alone gives.
void check_message(std::string_view text) {
    const auto result = korvane::mcp::signin::parse_message(text);
    if (!result) return;
    KORVANE_FUZZ_CHECK(korvane::fuzz::json_text_bytes(text), "a token only from JSON text");
    const auto claims = SessionClaims::parse(result->text);
    KORVANE_FUZZ_CHECK(claims && *claims == result->claims, "the token's own claims");
    check_claims(claims);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::testing::base64url_encode;
    const std::string_view text = korvane::fuzz::as_text(data, size);

    if (text.starts_with('{')) {
        check_message(text);
        return 0;
    }
    if (text.starts_with('~')) {
        const std::string_view payload = text.substr(1);
        const std::string unpadded =
            "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(payload, false) + ".sig";
        const std::string padded =
            "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(payload, true) + ".sig";
        const auto claims = SessionClaims::parse(unpadded);
        KORVANE_FUZZ_CHECK(claims == SessionClaims::parse(padded),
                           "both forms of a payload mean the same");
        if (claims) {
            KORVANE_FUZZ_CHECK(korvane::fuzz::json_text_bytes(payload),
                               "claims only from JSON text");
        }
        check_claims(claims);
        const auto message =
            korvane::mcp::signin::parse_message(R"({"ok":true,"token":")" + unpadded + "\"}");
        KORVANE_FUZZ_CHECK(
            message.has_value() == claims.has_value() && (!message || message->claims == *claims),
            "a message gives the claims of its token");
        return 0;
    }
    check_claims(SessionClaims::parse(text));
    // The conversion under the claims, on the input's first eight bytes.
    std::uint64_t seconds = 0;
    std::memcpy(&seconds, data, std::min(size, sizeof seconds));
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(seconds, 1000, &expected)) {
        expected = std::numeric_limits<std::uint64_t>::max();
    }
    KORVANE_FUZZ_CHECK(korvane::mcp::identity::seconds_to_ms(seconds) == expected,
                       "seconds to milliseconds saturates");
    return 0;
}
