/*
 * Reads and raises the process's soft open-file limit through the platform layer.
 */
#include "file_limits.h"

#include <algorithm>

#include "platform/platform.h"

namespace korvane::limits {

std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_limit() {
    return platform::open_file_limit();
}

std::pair<bool, std::uint64_t> raise_open_file_limit() {
    auto limit = platform::open_file_limit();
    if (!limit) return {false, 0};
    // Example: soft 1024 and hard 4096 give target 4096 and a raise; a soft limit at or above the
    // target returns (false, target).
    const std::uint64_t target = std::min(limit->second, kOpenFileTarget);
    if (limit->first >= target) return {false, target};
    auto again = platform::open_file_limit();
    if (!again) return {false, target};
    return {platform::set_open_file_limit(target, again->second), target};
}

}  // namespace korvane::limits
