// Printable-text tests of the checkpoint sniffer. A character is printable when
// it is U+0009, U+000A, U+000C, U+000D, or U+0020 and above outside
// U+007F..U+009F. Text passes when at least 92 % of the counted characters
// (at most 16,384) are printable. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace holven::checkpoints {

inline constexpr std::size_t kMaxCountedCharacters = 16384;

// The whole range must be valid UTF-8 and hold at least `minimum_characters`.
bool utf8_text_is_printable(std::span<const std::uint8_t> bytes, std::size_t minimum_characters);

// Pairs of bytes form code units (low byte first when `little_endian`; a
// trailing odd byte is ignored); they must decode as UTF-16 without an
// unpaired surrogate and hold at least 2 characters.
bool utf16_text_is_printable(std::span<const std::uint8_t> bytes, bool little_endian);

// Zero bytes at offsets 1, 3, 5, ... and at 0, 2, 4, ...
std::size_t count_zero_bytes_odd_offsets(std::span<const std::uint8_t> bytes);
std::size_t count_zero_bytes_even_offsets(std::span<const std::uint8_t> bytes);

}  // namespace holven::checkpoints
