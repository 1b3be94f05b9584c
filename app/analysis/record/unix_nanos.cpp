/*
 * Turns 128-bit nanosecond times into decimal text and back, one digit at a time.
 */
#include "app/analysis/record/unix_nanos.h"

#include <algorithm>

namespace holven::analysis {

std::string unix_nanos_text(UnixNanos value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<UnixNanos> parse_unix_nanos(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const UnixNanos max = ~static_cast<UnixNanos>(0);
  UnixNanos value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, because an unsigned product would wrap silently. The
    // maximum ends in 5, so a value of max / 10 still takes a digit up to 5 and refuses 6.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace holven::analysis
