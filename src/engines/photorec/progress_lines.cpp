#include "src/engines/photorec/progress_lines.h"

#include <algorithm>
#include <charconv>

#include "src/core/ascii.h"
#include "src/core/white_space.h"

namespace holven::engines {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> fraction_percent(std::string_view line) {
  for (std::string_view piece : split_white_space(line)) {
    auto keep = [](char c) { return is_digit(c) || c == '/'; };
    while (!piece.empty() && !keep(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && !keep(piece.back())) piece.remove_suffix(1);
    std::size_t slash = piece.find('/');
    if (slash == std::string_view::npos) continue;
    auto a = read_decimal(piece.substr(0, slash));
    auto b = read_decimal(piece.substr(slash + 1));
    if (a && b && *a <= *b && *a >= 0 && *b > 0) return static_cast<float>(*a * 100 / *b);
  }
  return std::nullopt;
}

}  // namespace

std::optional<float> line_progress_percent(std::string_view line) {
  std::size_t percent = line.rfind('%');
  if (percent != std::string_view::npos) {
    if (percent == 0 || !(is_digit(line[percent - 1]) || line[percent - 1] == '.')) return std::nullopt;
    std::size_t start = percent;
    while (start > 0 && (is_digit(line[start - 1]) || line[start - 1] == '.')) --start;
    auto value = read_decimal(line.substr(start, percent - start));
    if (!value) return std::nullopt;
    if (*value >= 0 && *value <= 100) return static_cast<float>(*value);
  }
  return fraction_percent(line);
}

ProgressLineValues search_progress_lines(const std::vector<std::string>& lines) {
  ProgressLineValues found;
  found.destination_full = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("not enough free space available") != std::string::npos;
  });
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string lower = ascii_lower(*it);
    bool status = lower.find("reading sector") != std::string::npos ||
                  (lower.find("pass ") != std::string::npos && line_progress_percent(*it).has_value());
    if (status) {
      found.status_line = it->substr(0, kMaxStatusLineChars);
      break;
    }
  }
  for (auto it = lines.rbegin(); it != lines.rend() && !found.percent; ++it) found.percent = line_progress_percent(*it);
  return found;
}

}  // namespace holven::engines
