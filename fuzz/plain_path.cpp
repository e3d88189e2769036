// The route proxy's judgement of a path written by an agent
// (`manifest::is_plain_path`, `proxy::effect_of`, `proxy::check_before_send`).
// Whatever it lets through names the resource it spells out: no segment is
// "." or "..", and none holds "/" or "\", however a server may decode it
// (percent escapes in either case, UTF-8 in its overlong forms).
//
// Input: the method on the first line, the path after it; without a line
// break, all of it is the path of a GET.
#include <cstddef>
#include <cstdint>
#include <string>

#include "encoding.h"
#include "mcp/manifest.h"
#include "mcp/proxy.h"
#include "support/fuzz.h"
#include "text.h"

namespace {

// The characters of `bytes` as a lenient decoder reads them: overlong forms
// taken for the character they spell, anything it cannot read as itself.
std::u32string leniently_decoded(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        std::size_t k = 1;
        for (; k < length && i + k < bytes.size(); ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) break;
            c = (c << 6) | (next & 0x3F);
        }
        if (k < length) {
            out += lead;
            ++i;
        } else {
            out += c;
            i += length;
        }
    }
    return out;
}

void check_names_itself(std::string_view path) {
    std::size_t start = 1;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(start, end - start);
        const std::u32string decoded = leniently_decoded(korvane::testing::percent_decode(segment));
        KORVANE_FUZZ_CHECK(decoded != U"." && decoded != U"..", "a dot segment");
        KORVANE_FUZZ_CHECK(decoded.find_first_of(U"/\\") == std::u32string::npos,
                           "a separator inside a segment");
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace proxy = korvane::mcp::proxy;
    const std::string_view text = korvane::fuzz::as_text(data, size);
    const auto line_end = text.find('\n');
    const std::string_view method =
        line_end == std::string_view::npos ? "GET" : text.substr(0, line_end);
    const std::string_view path =
        line_end == std::string_view::npos ? text : text.substr(line_end + 1);

    const bool plain = korvane::mcp::manifest::is_plain_path(path);
    if (plain) check_names_itself(path);

    const auto effect = proxy::effect_of(method, path);
    if (effect) KORVANE_FUZZ_CHECK(plain, "an effect only for a plain path");
    // The method counts in any ASCII case.
    const auto lower = proxy::effect_of(korvane::text::ascii_lower(method), path);
    KORVANE_FUZZ_CHECK(effect.has_value() == lower.has_value() && (!effect || *effect == *lower),
                       "the method's case does not count");

    const auto sent = proxy::check_before_send(method, path, "https://app.example");
    if (sent) {
        KORVANE_FUZZ_CHECK(effect && *effect != proxy::Effect::Write, "no write is sent");
        KORVANE_FUZZ_CHECK(korvane::text::ascii_upper(method) == "GET", "only GET is sent");
    }
    return 0;
}
