// Unsigned counters and sizes that stop at their maximum instead of wrapping:
// a count that overflows must not start again at zero.
#pragma once

#include <cstdint>
#include <limits>

namespace holven {

inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace holven
