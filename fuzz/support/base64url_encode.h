// URL-safe base64 encoding, which the application never needs: the targets
// use it to put a fuzzed payload into a key or a token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::fuzz::base64url {

inline std::string encode(std::string_view bytes, bool padded) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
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

}  // namespace korvane::fuzz::base64url
