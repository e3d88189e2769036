// The engine's network traffic as the operating system counts it.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::netstat {

// Total bytes the process has sent since it started, as far as its open
// connections tell; none for pid 0 or when the figure cannot be read.
// Runs without the state lock.
std::optional<std::uint64_t> bytes_sent(std::uint32_t pid);

}  // namespace korvane::netstat
