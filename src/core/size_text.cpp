#include "src/core/size_text.h"

#include <array>
#include <cmath>
#include <string_view>

namespace holven {

std::string decimal_size_text(std::uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  // The page's steps, in its double arithmetic, so that both say the same.
  constexpr std::array<std::string_view, 6> kUnits = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1000;
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  // "999.96" would round to "1000.0": the next unit says it.
  if (value >= 999.95 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
  // Rounded as the page's toFixed rounds: the nearest figure, the larger of
  // two equally near (value × 100 is exact in a long double).
  const long double scale = decimals == 2 ? 100.0L : decimals == 1 ? 10.0L : 1.0L;
  const auto figure = static_cast<std::uint64_t>(std::floor(static_cast<long double>(value) * scale + 0.5L));
  std::string digits = std::to_string(figure);
  if (decimals > 0) {
    const auto width = static_cast<std::size_t>(decimals);
    if (digits.size() <= width) digits.insert(0, width + 1 - digits.size(), '0');
    digits.insert(digits.size() - width, ".");
  }
  return digits + " " + std::string(kUnits[unit]);
}

}  // namespace holven
