#include "src/engines/testdisk/output_text.h"

#include <algorithm>

#include "src/core/white_space.h"

namespace holven::engines {
namespace {

constexpr char kEscape = 0x1B;
constexpr std::size_t kDisplayLineCharacters = 512;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_screen_lines(std::string& text) {
  std::replace(text.begin(), text.end(), '\r', '\n');
  return split_output_lines(text);
}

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

std::string_view cut_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (continuation) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::vector<std::string> last_display_lines(std::string_view capture, std::size_t limit) {
  std::string text(capture);
  std::vector<std::string_view> lines = split_screen_lines(text);
  std::vector<std::string> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < limit; ++it) {
    std::string cleaned = clean_terminal_line(*it);
    std::string_view trimmed = trim_white_space(cleaned);
    if (trimmed.empty()) continue;
    kept.emplace_back(cut_characters(trimmed, kDisplayLineCharacters));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace holven::engines
