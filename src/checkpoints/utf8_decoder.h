// Strict decoding of one UTF-8 character: no overlong forms, no surrogates,
// nothing above U+10FFFF. Shared by the printable-text test and the ZIP
// entry-name check of the sniffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace holven::checkpoints {

// Decodes the character at `at` and advances `at` past it; none (and `at`
// unchanged) when the bytes there are not a complete valid character.
// REQUIRES: at < bytes.size()
inline std::optional<char32_t> decode_utf8_char(std::span<const std::uint8_t> bytes, std::size_t& at) {
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  const std::uint8_t lead = bytes[at];
  std::size_t extra = 0;
  if (lead >= 0x80) {
    if ((lead & 0xe0) == 0xc0) {
      extra = 1;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3;
    } else {
      return std::nullopt;
    }
  }
  if (bytes.size() - at <= extra) return std::nullopt;
  char32_t value = extra == 0 ? lead : lead & (0x3f >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((bytes[at + k] & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (bytes[at + k] & 0x3f);
  }
  if (value < kMinimum[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  at += extra + 1;
  return value;
}

}  // namespace holven::checkpoints
