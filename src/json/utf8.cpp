/*
 * Checks, repairs and cuts UTF-8 text. The check and the repair share one scanner, which judges
 * the sequence at a position and tells how far to advance, so they agree on what is invalid.
 */
#include "src/json/utf8.h"

#include <cstdint>

namespace holven::json {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `*bad` set to the
// length of the maximal invalid subsequence (at least 1) there.
std::size_t valid_sequence_at(std::string_view s, std::size_t i, std::size_t* bad) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; later ones span 80 to BF. The narrower bounds shut out
  // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    std::uint8_t b = byte(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // For E2 82 41 the loop stops at k = 2, so two bytes are bad and 41 is scanned afresh as a
  // character.
  if (k == need + 1) return need + 1;
  *bad = k;  // the lead byte plus the continuation bytes that were still valid
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence_at(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence_at(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[keep] is the first byte cut off; while it is a continuation byte, the cut lies inside a
  // character. For 61 C3 A9 and a limit of 2, keep goes from 2 to 1.
  std::size_t keep = max_bytes;
  while (keep > 0 && (static_cast<std::uint8_t>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep);
}

}  // namespace holven::json
