// The route proxy's judgement of a path written by an agent
// (`manifest::is_plain_path`, `proxy::effect_of`, `proxy::check_before_send`).
// Whatever it lets through names the resource it spells out however a server
// reads it: decoding escapes, dropping ";" parameters and folding look-alike
// characters (NFKC), a few steps in every order, never give a segment that is
// "." or "..", holds "/" or "\", or is not UTF-8 (so no overlong form spells
// a dot or a separator either).
//
// Input: the method on the first line, the path after it; without a line
// break, all of it is the path of a GET.
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "encoding.h"
#include "mcp/manifest.h"
#include "mcp/proxy.h"
#include "support/fuzz.h"
#include "text.h"

namespace {

// Steps a server may take before it routes; every sequence of this many is
// tried.
constexpr int kSteps = 4;

std::string compatibility_form(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfkc = icu::Normalizer2::getNFKCInstance(status);
    KORVANE_FUZZ_CHECK(U_SUCCESS(status), "the normaliser is there");
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                        sink, nullptr, status);
    KORVANE_FUZZ_CHECK(U_SUCCESS(status), "UTF-8 text normalises");
    return out;
}

void check_reading(std::string_view reading, int steps) {
    KORVANE_FUZZ_CHECK(korvane::text::is_valid_utf8(reading), "a reading that is not UTF-8");
    KORVANE_FUZZ_CHECK(reading != "." && reading != "..", "a dot segment");
    KORVANE_FUZZ_CHECK(reading.find_first_of("/\\") == std::string_view::npos,
                       "a separator inside a segment");
    if (steps == 0) return;
    check_reading(korvane::testing::percent_decode(reading), steps - 1);
    check_reading(reading.substr(0, reading.find(';')), steps - 1);
    check_reading(compatibility_form(reading), steps - 1);
}

void check_names_itself(std::string_view path) {
    std::size_t start = 1;
    while (true) {
        const std::size_t end = path.find('/', start);
        check_reading(path.substr(start, end - start), kSteps);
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
