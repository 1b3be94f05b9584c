/*
 * Judges whether bytes decode strictly as UTF-8 or UTF-16 and read as text. Both tests feed
 * decoded characters to a CharacterTally, fail at the first malformed one and otherwise ask the
 * tally for its verdict. The zero counters help a caller pick a byte order beforehand.
 */
#include "src/checkpoints/printable_text.h"

#include "src/checkpoints/utf8_decoder.h"

namespace holven::checkpoints {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool printable(char32_t c) {
  if (c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d) return true;
  return c >= 0x20 && !(c >= 0x7f && c <= 0x9f);
}

// Tallies characters for the 92 % rule; only the first kMaxCountedCharacters count.
struct CharacterTally {
  std::size_t counted = 0;
  std::size_t printable_count = 0;

  void add(char32_t c) {
    // Characters past the cap no longer weigh in, but the callers go on decoding, so a later
    // malformed sequence still fails the text.
    if (counted == kMaxCountedCharacters) return;
    ++counted;
    if (printable(c)) ++printable_count;
  }
  bool passes(std::size_t minimum) const {
    // Whole numbers avoid rounding: of 25 characters, 23 printable give 2300 >= 2300 and pass, 22
    // do not.
    return counted >= minimum && printable_count * 100 >= counted * 92;
  }
};

std::uint16_t code_unit(Bytes bytes, std::size_t at, bool little_endian) {
  const std::uint16_t first = bytes[at];
  const std::uint16_t second = bytes[at + 1];
  return little_endian ? static_cast<std::uint16_t>(first | (second << 8))
                       : static_cast<std::uint16_t>((first << 8) | second);
}

bool high_surrogate(std::uint16_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool low_surrogate(std::uint16_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

std::size_t count_zero_bytes_from(Bytes bytes, std::size_t start) {
  std::size_t zeros = 0;
  for (std::size_t i = start; i < bytes.size(); i += 2) zeros += bytes[i] == 0 ? 1 : 0;
  return zeros;
}

}  // namespace

bool utf8_text_is_printable(Bytes bytes, std::size_t minimum_characters) {
  CharacterTally tally;
  for (std::size_t at = 0; at < bytes.size();) {
    auto c = decode_utf8_char(bytes, at);
    if (!c) return false;
    tally.add(*c);
  }
  return tally.passes(minimum_characters);
}

bool utf16_text_is_printable(Bytes bytes, bool little_endian) {
  CharacterTally tally;
  const std::size_t end = bytes.size() & ~std::size_t{1};
  for (std::size_t at = 0; at < end; at += 2) {
    const std::uint16_t unit = code_unit(bytes, at, little_endian);
    // A high surrogate consumes its low half below, so one met here has no partner.
    if (low_surrogate(unit)) return false;
    if (!high_surrogate(unit)) {
      tally.add(unit);
      continue;
    }
    if (at + 4 > end) return false;
    const std::uint16_t low = code_unit(bytes, at + 2, little_endian);
    if (!low_surrogate(low)) return false;
    // For example, the units d83d de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
    tally.add(0x10000 + ((char32_t{unit} - 0xd800) << 10) + (low - 0xdc00));
    // With the loop's own step this skips both units of the pair.
    at += 2;
  }
  return tally.passes(2);
}

std::size_t count_zero_bytes_odd_offsets(Bytes bytes) { return count_zero_bytes_from(bytes, 1); }
std::size_t count_zero_bytes_even_offsets(Bytes bytes) { return count_zero_bytes_from(bytes, 0); }

}  // namespace holven::checkpoints
