#include "src/engines/terminal_line.h"

namespace holven::engines {
namespace {

constexpr char kEscape = 0x1B;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string clean_terminal_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(line[k]); };
  while (i < line.size()) {
    unsigned char c = byte(i);
    if (c != kEscape) {
      out.push_back(is_control(c) ? ' ' : line[i]);
      ++i;
      continue;
    }
    ++i;  // the escape itself
    if (i < line.size() && line[i] == '[') {
      // Control sequence: parameter and intermediate bytes, then one final byte.
      ++i;
      while (i < line.size() && (byte(i) < 0x40 || byte(i) > 0x7E)) ++i;
      if (i < line.size()) ++i;
    } else if (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) {
      while (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) ++i;
      if (i < line.size()) ++i;
    } else if (i < line.size()) {
      ++i;
    }
    out.push_back(' ');
  }
  return out;
}

}  // namespace holven::engines
