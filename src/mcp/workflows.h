// The activity summary: the newest analysis jobs and sessions of the user's
// laboratory in one compact list, newest first, filtered to a window of days.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "errors.h"
#include "mcp/token.h"

namespace korvane::mcp::workflows {

// The per-stream limit the tool asks for, and the days when none are given.
inline constexpr std::uint32_t kDefaultLimit = 50;
inline constexpr std::uint32_t kDefaultDays = 30;

// One job or session, reduced to a few fields; absent fields are left out.
struct ActivityRow {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> status;
    std::optional<std::string> state;
    std::optional<std::string> created_at;
    std::optional<std::string> triggered_by;

    nlohmann::json to_json() const;
    bool operator==(const ActivityRow&) const = default;
};

// Reads /analysis/jobs and /analysis/sessions together and merges their rows
// dated at or after `now_ms` - `days` days (and those without a usable
// date), newest first. A stream that fails is named under `unavailable`;
// the summary as a whole does not fail.
nlohmann::json activity_summary(const AppConfig& config, const SessionToken& token,
                                std::uint32_t days, std::uint32_t limit, std::uint64_t now_ms,
                                std::stop_token stop = {});

// The summary of the two streams' answers as `get` gave them (the answer's
// JSON, or the error that stands in for it); `limit` as above.
nlohmann::json summarise_activity(const Result<nlohmann::json>& jobs,
                                  const Result<nlohmann::json>& sessions, std::uint32_t days,
                                  std::uint32_t limit, std::uint64_t now_ms);

ActivityRow compact(const nlohmann::json& item);

// A lenient ISO-8601 reader: milliseconds since the Unix epoch, every time
// taken as UTC; none for text that does not read, a date before the epoch,
// or one too far away to count in milliseconds.
std::optional<std::uint64_t> parse_iso_ms(std::string_view text);

// The tool argument `days`: a non-negative JSON integer (its low 32 bits),
// else kDefaultDays.
std::uint32_t days_argument(const nlohmann::json& value);

}  // namespace korvane::mcp::workflows
