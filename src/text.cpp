/*
 * UTF-8 helpers built around one decoder. `decode` checks a single sequence and rejects overlong
 * forms, surrogates and values above U+10FFFF. Validation, lossy repair, trimming and code point
 * extraction all walk the text by the lengths it returns, and `to_utf8_lossy` skips bad bytes with
 * `invalid_run`. `char_count` and `utf8_prefix` look only at the continuation-byte pattern
 * 10xxxxxx, and the ASCII case helpers work byte by byte.
 */
#include "text.h"

#include <cstdint>
#include <optional>

namespace korvane::text {
namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// Decodes one UTF-8 sequence at `pos`; none when it is not well formed.
std::optional<Decoded> decode(std::string_view s, std::size_t pos) {
    // Reads bytes as unsigned so that comparisons such as `< 0x80` hold for bytes whose plain char
    // value is negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the sequence length, and `minimum` is the smallest code point
    // that needs that many bytes.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (0x80–0xBF) or 0xF8–0xFF cannot start a sequence.
        return std::nullopt;
    }
    // The sequence would run past the end of the text.
    if (pos + length > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    // For example, C0 80 decodes to 0, below 0x80, so it is overlong; ED A0 80 gives the surrogate
    // 0xD800; F5 80 80 80 exceeds 0x10FFFF.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{code, length};
}

// Length of the longest valid prefix of invalid bytes to skip at `pos` (at least 1).
std::size_t invalid_run(std::string_view s, std::size_t pos) {
    // Replace one maximal ill-formed subsequence by one U+FFFD: the lead byte
    // plus any continuation bytes that could still have belonged to it.
    const unsigned char lead = static_cast<unsigned char>(s[pos]);
    // Bytes that cannot lead a sequence count as a run of one. For example, E2 82 at the end of
    // the text expects 3 bytes, finds one continuation byte, and returns 2.
    std::size_t expected = (lead & 0xE0) == 0xC0   ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                           : (lead & 0xF8) == 0xF0 ? 4
                                                   : 1;
    std::size_t i = 1;
    while (i < expected && pos + i < s.size() &&
           (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto decoded = decode(bytes, pos);
        if (!decoded) return false;
        pos += decoded->length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (auto decoded = decode(bytes, pos)) {
            out.append(bytes.substr(pos, decoded->length));
            pos += decoded->length;
        } else {
            out.append("\xEF\xBF\xBD");
            // `invalid_run` returns at least 1, so the loop always advances.
            pos += invalid_run(bytes, pos);
        }
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto decoded = decode(text, pos);
        // Stops at the first non-white-space character or at invalid bytes, which are kept.
        if (!decoded || !is_white_space(decoded->code)) break;
        pos += decoded->length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to reach a candidate lead byte. For
        // example, text ending E3 80 80 (U+3000) gives start = end-3.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        auto decoded = decode(text, start);
        // The decoded character must end exactly at `end`; a stray continuation byte or a short
        // sequence stops trimming.
        if (!decoded || start + decoded->length != end || !is_white_space(decoded->code)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[max_bytes] is the first byte left out. If it continues a character, the cut is moved
    // back. For example, "aé" (61 C3 A9) with max 2 gives "a".
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut falls on a character start.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Counts each byte that is not 10xxxxxx, so C3 A9 counts once.
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::optional<std::u32string> code_points(std::string_view bytes) {
    std::u32string out;
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto decoded = decode(bytes, pos);
        if (!decoded) return std::nullopt;
        out.push_back(decoded->code);
        pos += decoded->length;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // The size check comes first, so strings of different lengths are never copied.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace korvane::text
