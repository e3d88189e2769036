// The per-process open-file limit, which the engine inherits.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace korvane::limits {

inline constexpr std::uint64_t kOpenFileTarget = 8192;

// The current (soft, hard) pair; none when it cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_limit();

// Raises the soft limit to min(hard, 8192) when it is lower: (raised, target).
std::pair<bool, std::uint64_t> raise_open_file_limit();

}  // namespace korvane::limits
