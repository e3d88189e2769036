// The activity summary's reading of Quarn's answers for the jobs and the
// sessions (`internal::read_body`, `workflows::summarise_activity`,
// `workflows::compact`, `workflows::parse_iso_ms`).
//
// Input: a first line "DAYS LIMIT NOW_MS" (decimal; what is missing or does
// not read takes a default), then the two answers' bodies separated by a
// line "%%", jobs first. A body "!STATUS" stands for a failed request with
// that HTTP status.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mcp/internal.h"
#include "mcp/workflows.h"
#include "support/fuzz.h"

namespace {

namespace internal = korvane::mcp::internal;
namespace workflows = korvane::mcp::workflows;
using nlohmann::json;

// Skips spaces, then reads decimal digits. A failed read consumes nothing, so one bad field sends
// every later field to its default: "7 x 9" gives days 7 and defaults for limit and now_ms. An
// out-of-range number is consumed but still takes the fallback.
template <typename T>
T number(std::string_view& line, T fallback) {
    while (line.starts_with(' '))
        line.remove_prefix(1);
    T value{};
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return error == std::errc() ? value : fallback;
}

korvane::Result<json> answer_of(std::string_view body, const char* path) {
    if (body.starts_with('!')) {
        std::string_view rest = body.substr(1);
        // "!404" becomes classify(404, path). "!" alone, or "!70000" (beyond uint16_t), becomes
        // status 500.
        return std::unexpected(internal::classify(number<std::uint16_t>(rest, 500), path));
    }
    auto value = internal::read_body(body);
    // A body that read_body rejects becomes a RouteGone error.
    if (!value) return std::unexpected(korvane::ToolError(korvane::ErrorKind::RouteGone, "unread"));
    return std::move(*value);
}

// "YYYY-MM-DDTHH:MM:SS" with every field in its calendar range, read by the
// standard library's calendar instead.
std::optional<std::uint64_t> calendar_ms(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    int fields[6] = {};
    const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t width[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        const char* begin = text.data() + at[i];
        const auto [end, error] = std::from_chars(begin, begin + width[i], fields[i]);
        // For int, from_chars accepts a minus sign, so negative fields are refused here; the end
        // test requires the whole width to be digits.
        if (error != std::errc() || end != begin + width[i] || fields[i] < 0) return std::nullopt;
    }
    // A digit after the seconds means a wider field than this form, so no expected value is made.
    // Any other trailing text is ignored.
    if (text.size() > 19 && text[19] >= '0' && text[19] <= '9') return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{fields[0]}, month{static_cast<unsigned>(fields[1])},
                              day{static_cast<unsigned>(fields[2])}};
    // ok() checks the day against the month, leap years included, so "2023-02-29" is refused.
    // Years before 1970 would give a negative count, which the unsigned result cannot hold.
    if (!date.ok() || fields[0] < 1970 || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) {
        return std::nullopt;
    }
    // "1970-01-02T00:00:01" gives 86,401,000.
    const auto when = sys_days(date) + hours(fields[3]) + minutes(fields[4]) + seconds(fields[5]);
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(when.time_since_epoch()).count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvane::fuzz::as_text(data, size);
    const auto line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    const auto days = number<std::uint32_t>(line, workflows::kDefaultDays);
    const auto limit = number<std::uint32_t>(line, workflows::kDefaultLimit);
    const auto now_ms = number<std::uint64_t>(line, 1'700'000'000'000);
    const auto bodies = korvane::fuzz::parts(
        line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1), "%%");

    const auto jobs = answer_of(bodies[0], "/analysis/jobs");
    // A missing sessions body reads as "[]", an empty list.
    const auto sessions = answer_of(bodies.size() > 1 ? bodies[1] : "[]", "/analysis/sessions");
    const json out = workflows::summarise_activity(jobs, sessions, days, limit, now_ms);
    // The tool's result is this object written out.
    (void)out.dump();

    const json& activity = out.at("activity");
    KORVANE_FUZZ_CHECK(out.at("returned") == activity.size(), "returned counts the rows");
    // days is at most 2^32 - 1, so the product fits in 64 bits. Seven days with the default now_ms
    // give a cutoff of 1,699,395,200,000; a window longer than now_ms gives 0.
    const std::uint64_t window = std::uint64_t{days} * 86'400'000;
    const std::uint64_t cutoff = now_ms > window ? now_ms - window : 0;
    std::uint64_t undated = 0;
    // previous points into out, which stays unchanged for the whole loop.
    const std::string* previous = nullptr;
    bool dateless_seen = false;
    for (const auto& row : activity) {
        const auto created = row.find("created_at");
        if (created == row.end()) {
            dateless_seen = true;
            ++undated;
            continue;
        }
        const auto& stamp = created->get_ref<const std::string&>();
        KORVANE_FUZZ_CHECK(!dateless_seen, "rows without a date come last");
        // Order is checked on the stamp strings themselves, newest first, with undated rows after
        // all dated ones.
        KORVANE_FUZZ_CHECK(previous == nullptr || *previous >= stamp, "newest first");
        previous = &stamp;
        const auto when = workflows::parse_iso_ms(stamp);
        // A stamp that parse_iso_ms rejects still takes part in the order check but counts as
        // undated.
        if (!when) {
            ++undated;
            continue;
        }
        KORVANE_FUZZ_CHECK(*when >= cutoff, "only rows within the window");
        // Only plain calendar stamps have an independent reading to compare with.
        if (const auto expected = calendar_ms(stamp)) {
            KORVANE_FUZZ_CHECK(*when == *expected, "the calendar's reading of a plain date");
        }
    }
    // value gives 0 when the key is absent, so a summary with no undated rows may leave it out.
    KORVANE_FUZZ_CHECK(out.value("undated_kept", std::uint64_t{0}) == undated,
                       "undated_kept counts the rows without a usable date");
    return 0;
}
