/*
 * Refuses pid 0 and leaves every other pid to the platform layer's count.
 */
#include "netstat.h"

#include "platform/platform.h"

namespace korvane::netstat {

std::optional<std::uint64_t> bytes_sent(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return platform::bytes_sent(pid);
}

}  // namespace korvane::netstat
