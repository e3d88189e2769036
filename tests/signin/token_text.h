// Session tokens written as the web app's authentication service writes
// them: header, payload and signature in unpadded URL-safe base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::testing {

// URL-safe base64, unpadded unless `pad`.
inline std::string encode(std::string_view bytes, bool pad = false) {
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

// A token whose payload is `payload` as written.
inline std::string token_with(std::string_view payload, bool pad = false) {
    return "eyJhbGciOiJub25lIn0." + encode(payload, pad) + ".c2ln";
}

}  // namespace korvane::testing
