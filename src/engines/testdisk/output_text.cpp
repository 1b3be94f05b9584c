/*
 * Cuts captured output into lines and picks the last ones fit to show. The splitters return views
 * into the caller's text, which must outlive them. last_display_lines therefore splits its own
 * copy, then walks it backwards until enough lines are kept.
 */
#include "src/engines/testdisk/output_text.h"

#include <algorithm>

#include "src/core/white_space.h"

namespace holven::engines {
namespace {

constexpr std::size_t kDisplayLineCharacters = 512;

}  // namespace

std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes the size itself, so text that ends in a line feed yields a last empty line,
  // and empty text yields one empty line.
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

std::string_view cut_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut never splits
    // one: a two-byte letter followed by "a", cut to 1, keeps both bytes of the letter.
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
