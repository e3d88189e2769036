// Text encodings the local Quarn and the tests that talk to it both write or
// read: URL-safe base64 for session tokens, percent-encoding for paths and
// form fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::testing {

// URL-safe base64, unpadded unless `pad`.
inline std::string base64url_encode(std::string_view bytes, bool pad = false) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(kAlphabet[(bits >> held) & 0x3F]);
        }
    }
    if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
    while (pad && out.size() % 4 != 0)
        out.push_back('=');
    return out;
}

// Decodes %XX escapes; a malformed escape stays as written. Form fields also
// write a space as '+', which `plus_is_space` undoes (before the escapes, so
// "%2B" still gives '+').
inline std::string percent_decode(std::string_view text, bool plus_is_space = false) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (plus_is_space && text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace korvane::testing
