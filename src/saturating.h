// Sums and differences of byte counts that stop at the ends of the range
// instead of wrapping around.
#pragma once

#include <cstdint>
#include <limits>

namespace korvane {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

}  // namespace korvane
