// This run's application log, `uploader.log`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::commands::sync {

// One line of `uploader.log`: "[seconds] message\n".
std::string log_line(std::int64_t unix_seconds, std::string_view message);

// Appends one line to this run's `uploader.log`; never reports a failure.
void log_entry(std::string_view message);

// One section of the log viewer's text. A log larger than 16 MiB is not
// shown: its section says it is too large.
std::string read_log_section(std::string_view title,
                             const std::optional<std::filesystem::path>& path);

}  // namespace korvane::commands::sync
