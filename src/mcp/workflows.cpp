/*
 * Builds the activity summary from two analysis streams. activity_summary fetches jobs and
 * sessions concurrently, then summarise_activity reduces each item to an ActivityRow with compact,
 * drops rows dated before the window using parse_iso_ms, sorts the rest and assembles the JSON
 * answer. Date reading rests on read_int, piece and days_from_civil, with arithmetic on outside
 * values checked for overflow so that absurd input yields none. kStreams fixes the order jobs then
 * sessions, and both functions index their answers by that order.
 */
#include "mcp/workflows.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include "mcp/internal.h"

namespace korvane::mcp::workflows {
namespace {

using json = nlohmann::json;

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDayMs = 86'400'000;

// Overflow-checked arithmetic on outside values: none instead of undefined
// behaviour.
std::optional<std::int64_t> add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}
std::optional<std::int64_t> sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}
std::optional<std::int64_t> mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// A signed decimal: an optional "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> read_int(std::string_view text) {
    // from_chars takes no leading plus, so it is stripped here. "+-5" is refused because
    // from_chars would otherwise read the "-5" that remains.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text fails the read, so "12a" or "1.5" gives none rather than 12 or 1.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The n-th piece of `text` split at `separator`, if there is one.
std::optional<std::string_view> piece(std::string_view text, char separator, std::size_t n) {
    // Each round cuts off the text up to and including the next separator, and the last piece runs
    // to the end. For "2024-05-01", piece 2 is "01" and piece 3 is none.
    for (std::size_t i = 0;; ++i) {
        const auto at = text.find(separator);
        if (i == n) return text.substr(0, at);
        if (at == std::string_view::npos) return std::nullopt;
        text.remove_prefix(at + 1);
    }
}

// Days from 1970-01-01 to the proleptic Gregorian date, with March-based
// years and eras of 400 years; month and day are not range-checked.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month,
                                            std::int64_t day) {
    // January and February count to the year before, so a leap day falls at the very end of the
    // shifted year.
    const auto y = sub(year, month <= 2 ? 1 : 0);
    if (!y) return std::nullopt;
    // Floor division and a non-negative remainder, without overflow.
    std::int64_t era = *y / 400;
    std::int64_t year_of_era = *y % 400;
    // Example: y = -1 gives era -1 and year_of_era 399, rather than era 0 and -1.
    if (year_of_era < 0) {
        --era;
        year_of_era += 400;
    }
    // March becomes 0 and February 11.
    const auto month_shift = month > 2 ? sub(month, 3) : add(month, 9);
    if (!month_shift) return std::nullopt;
    // (153 * m + 2) / 5 is the number of days before month m of a March-based year; for January, m
    // = 10 gives 1532 / 5 = 306.
    auto day_of_year = mul(153, *month_shift);
    if (day_of_year) day_of_year = add(*day_of_year, 2);
    if (day_of_year) day_of_year = *day_of_year / 5;
    if (day_of_year) day_of_year = add(*day_of_year, day);
    if (day_of_year) day_of_year = sub(*day_of_year, 1);
    if (!day_of_year) return std::nullopt;
    const auto day_of_era =
        add(year_of_era * 365 + year_of_era / 4 - year_of_era / 100, *day_of_year);
    if (!day_of_era) return std::nullopt;
    // An era holds 146,097 days, and subtracting 719,468 makes 1970-01-01 zero. Traced: year 1970,
    // month 1, day 1 gives y 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135,080,
    // and then 4 * 146,097 + 135,080 - 719,468 = 0.
    auto days = mul(era, 146'097);
    if (days) days = add(*days, *day_of_era);
    if (days) days = sub(*days, 719'468);
    return days;
}

// A member that is absent or not a string gives none, so numbers and nulls are never turned into
// text.
std::optional<std::string> text_member(const json& item, const char* name) {
    const auto it = item.find(name);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A person as Quarn writes one: a name, or an object naming them.
std::optional<std::string> person(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object()) return std::nullopt;
    // The first string among these names wins; an object with none of them names nobody.
    for (const char* name : {"name", "fullName", "email"}) {
        if (auto text = text_member(value, name)) return text;
    }
    return std::nullopt;
}

struct Stream {
    const char* name;
    const char* path;
};
// Index 0 is jobs and index 1 is sessions; activity_summary and summarise_activity both rely on
// this order for their answers.
constexpr Stream kStreams[2] = {{"jobs", "/analysis/jobs"}, {"sessions", "/analysis/sessions"}};

}  // namespace

json ActivityRow::to_json() const {
    json out = json::object();
    // Pointers to the members let one loop write each present field under its key, in this order.
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"id", &id},
        {"name", &name},
        {"type", &type},
        {"status", &status},
        {"state", &state},
        {"created_at", &created_at},
        {"triggered_by", &triggered_by},
    };
    for (const auto& [key, value] : fields) {
        if (*value) out[key] = **value;
    }
    return out;
}

ActivityRow compact(const json& item) {
    ActivityRow row;
    // Anything but an object yields a row with every field empty.
    if (!item.is_object()) return row;
    row.id = text_member(item, "id");
    row.name = text_member(item, "name");
    row.type = text_member(item, "type");
    row.status = text_member(item, "status");
    row.state = text_member(item, "state");
    row.created_at = text_member(item, "created_at");
    // The snake_case key wins when both are present.
    if (!row.created_at) row.created_at = text_member(item, "createdAt");
    // A present triggerer decides, even when it names nobody.
    if (const auto it = item.find("triggerer"); it != item.end()) {
        row.triggered_by = person(*it);
    } else if (const auto owner = item.find("owner"); owner != item.end()) {
        row.triggered_by = person(*owner);
    }
    return row;
}

std::optional<std::uint64_t> parse_iso_ms(std::string_view text) {
    // Text without a T is a date alone, read as midnight.
    const auto t = text.find('T');
    const std::string_view date = text.substr(0, t);
    const std::string_view time =
        t == std::string_view::npos ? std::string_view("00:00:00") : text.substr(t + 1);

    std::int64_t ymd[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto part = piece(date, '-', i);
        // A date needs all three parts as plain integers, so "2024-05" gives none.
        const auto value = part ? read_int(*part) : std::nullopt;
        if (!value) return std::nullopt;
        ymd[i] = *value;
    }
    // An hour or minute that is missing or unreadable counts as 0, so "2024-05-01T" reads as
    // midnight.
    auto clock_part = [&](std::size_t i) -> std::int64_t {
        const auto part = piece(time, ':', i);
        return part ? read_int(*part).value_or(0) : 0;
    };
    const std::int64_t hours = clock_part(0);
    const std::int64_t minutes = clock_part(1);
    std::int64_t seconds = 0;
    if (const auto part = piece(time, ':', 2)) {
        // Fractions and zone suffixes are cut off; any offset is ignored.
        const auto digits = part->substr(0, std::find_if(part->begin(), part->end(), [](char c) {
                                                return c < '0' || c > '9';
                                            }) - part->begin());
        seconds = read_int(digits).value_or(0);
    }

    const auto days = days_from_civil(ymd[0], ymd[1], ymd[2]);
    if (!days) return std::nullopt;
    // Hours, minutes and seconds are not range-checked, so "T25:00:00" simply adds 25 hours to the
    // date.
    auto total = mul(*days, 86'400);
    for (const auto& [value, unit] :
         {std::pair{hours, std::int64_t{3'600}}, std::pair{minutes, std::int64_t{60}},
          std::pair{seconds, std::int64_t{1}}}) {
        if (!total) return std::nullopt;
        const auto part = mul(value, unit);
        if (!part) return std::nullopt;
        total = add(*total, *part);
    }
    if (total) total = mul(*total, 1'000);
    // A negative total lies before the epoch, which the unsigned result cannot hold.
    if (!total || *total < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*total);
}

std::uint32_t days_argument(const json& value) {
    // Only the low 32 bits survive the cast. Floats, strings and negative numbers fall to the
    // default.
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    }
    return kDefaultDays;
}

json activity_summary(const AppConfig& config, const SessionToken& token, std::uint32_t days,
                      std::uint32_t limit, std::uint64_t now_ms, std::stop_token stop) {
    // The clamp turns 0 into 1 and anything above 100 into 100 before the page size is sent.
    limit = std::clamp<std::uint32_t>(limit, 1, 100);
    const internal::QueryPairs query = {{"currentPage", "1"}, {"pageSize", std::to_string(limit)}};

    // Both slots start as JSON null. Each thread writes only its own slot, and the slots are read
    // only after both joins.
    Result<json> answers[2] = {json(nullptr), json(nullptr)};
    {
        // Both requests at once; both are waited for.
        std::vector<std::jthread> requests;
        for (std::size_t i = 0; i < 2; ++i) {
            // Capturing by reference holds because the joins end both threads before this scope
            // closes; the stop token is copied into each thread.
            requests.emplace_back([&config, &token, &query, &answers, i, stop] {
                answers[i] = internal::get(config, token, kStreams[i].path, query, stop);
            });
        }
        for (auto& request : requests)
            request.join();
    }
    return summarise_activity(answers[0], answers[1], days, limit, now_ms);
}

json summarise_activity(const Result<json>& jobs, const Result<json>& sessions, std::uint32_t days,
                        std::uint32_t limit, std::uint64_t now_ms) {
    limit = std::clamp<std::uint32_t>(limit, 1, 100);
    const Result<json>* answers[2] = {&jobs, &sessions};
    // Computed in 64 bits, so even the largest 32-bit days value cannot overflow.
    const std::uint64_t window = std::uint64_t{days} * kDayMs;
    // A window reaching back before the epoch makes the cutoff 0, which keeps every dated row; for
    // example, now_ms of 10 days with days = 30.
    const std::uint64_t cutoff = now_ms > window ? now_ms - window : 0;
    json totals = json::object();
    json unavailable = json::object();
    std::vector<ActivityRow> rows;
    std::uint64_t undated = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const char* name = kStreams[i].name;
        const Result<json>& answer = *answers[i];
        // A failed answer is named with its error message and adds nothing else; the other stream
        // still counts.
        if (!answer) {
            unavailable[name] = answer.error().message;
            continue;
        }
        const json& value = *answer;
        const json* items = nullptr;
        if (value.is_object()) {
            // A total is copied only when it is an unsigned JSON number.
            if (const auto total = value.find("total");
                total != value.end() && total->is_number_unsigned()) {
                totals[name] = *total;
            }
            if (const auto it = value.find("items"); it != value.end() && it->is_array()) {
                items = &*it;
            }
        } else if (value.is_array()) {
            // A bare array is taken as the item list itself; any other shape contributes no rows.
            items = &value;
        }
        if (items == nullptr) continue;
        for (const auto& item : *items) {
            ActivityRow row = compact(item);
            const auto when = row.created_at ? parse_iso_ms(*row.created_at) : std::nullopt;
            // Rows with no date or an unreadable one are kept and counted. Only dated rows older
            // than the cutoff are dropped.
            if (!when) {
                ++undated;
            } else if (*when < cutoff) {
                continue;
            }
            rows.push_back(std::move(row));
        }
    }
    // Newest first by the text itself; rows without a date last; ties keep
    // their order (jobs before sessions).
    std::stable_sort(rows.begin(), rows.end(), [](const ActivityRow& a, const ActivityRow& b) {
        if (a.created_at && b.created_at) return *a.created_at > *b.created_at;
        return a.created_at.has_value() && !b.created_at.has_value();
    });

    json out = json::object();
    out["window_days"] = days;
    // Counts the rows kept after filtering. Here limit shapes only the wording of the note; the
    // number of rows is bounded by what each answer holds.
    out["returned"] = rows.size();
    out["totals"] = std::move(totals);
    // undated_kept and unavailable appear only when they have something to report.
    if (undated != 0) out["undated_kept"] = undated;
    if (!unavailable.empty()) out["unavailable"] = std::move(unavailable);
    out["note"] = "Up to " + std::to_string(limit) +
                  " most-recent per stream, filtered to the last " + std::to_string(days) +
                  " days by created_at. `totals` is the full count on Quarn; if it exceeds what "
                  "was returned, older activity is not listed here \xE2\x80\x94 page "
                  "/analysis/jobs directly for it.";
    json activity = json::array();
    for (const auto& row : rows)
        activity.push_back(row.to_json());
    out["activity"] = std::move(activity);
    return out;
}

}  // namespace korvane::mcp::workflows
