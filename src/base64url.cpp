#include "base64url.h"

#include <cstdint>

namespace korvane::base64url {
namespace {

// The six bits of one symbol; none outside the URL-safe alphabet.
std::optional<std::uint32_t> sextet(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
    if (c == '-') return 62;
    if (c == '_') return 63;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_unpadded(std::string_view text) {
    // One symbol carries six bits: a final group of one symbol cannot hold a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const auto value = sextet(c);
        if (!value) return std::nullopt;
        bits = (bits << 6) | *value;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // The bits left over from a short final group must be zero.
    if ((bits & ((1U << held) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<std::string> decode_padded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=')
        ++pads;
    const std::string_view symbols = text.substr(0, text.size() - pads);
    // Two "=" close a group of two symbols, one "=" a group of three; a third
    // "=" stays in `symbols` and is refused there as outside the alphabet.
    if (pads > 0 && symbols.size() % 4 != 4 - pads) return std::nullopt;
    return decode_unpadded(symbols);
}

std::optional<std::string> decode_payload(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    if (auto bytes = decode_unpadded(payload)) return bytes;
    return decode_padded(payload);
}

}  // namespace korvane::base64url
