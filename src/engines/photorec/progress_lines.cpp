/*
 * Picks the percentage, remaining time, status line and out-of-space flag out of rendered screen
 * rows. search_progress_lines drives the rest: going from the bottom row up, it asks
 * line_progress_percent, which can fall back to a fraction, and line_estimate_ms, which cuts out a
 * run of text for read_duration_ms, until both figures are found. Text that can't be read gives an
 * empty optional, and no state is kept between calls.
 */
#include "src/engines/photorec/progress_lines.h"

#include <algorithm>

#include <charconv>
#include <limits>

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
    // Stripping the ends lets "(512/2048)," read as 512/2048, which gives 25; a word without
    // digits or slashes shrinks to nothing and is skipped.
    auto keep = [](char c) { return is_digit(c) || c == '/'; };
    while (!piece.empty() && !keep(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && !keep(piece.back())) piece.remove_suffix(1);
    std::size_t slash = piece.find('/');
    if (slash == std::string_view::npos) continue;
    auto a = read_decimal(piece.substr(0, slash));
    auto b = read_decimal(piece.substr(slash + 1));
    // 12/5 fails the order test and 0/0 the test that keeps the division defined; the search then
    // tries the next piece.
    if (a && b && *a <= *b && *a >= 0 && *b > 0) return static_cast<float>(*a * 100 / *b);
  }
  return std::nullopt;
}

constexpr std::string_view kEstimateMarker = "estimated time to completion";

// `lower` must match `line` byte for byte apart from case, because an offset found in one indexes
// the other. Units are read from `line`, so a capital H ends the run.
std::optional<std::uint64_t> line_estimate_ms(std::string_view line, std::string_view lower) {
  std::size_t at = lower.find(kEstimateMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kEstimateMarker.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t end = i;
  while (end < line.size() && (is_digit(line[end]) || line[end] == 'h' || line[end] == 'm' || line[end] == 's')) ++end;
  return read_duration_ms(line.substr(i, end - i));
}

}  // namespace

std::optional<float> line_progress_percent(std::string_view line) {
  std::size_t percent = line.rfind('%');
  if (percent != std::string_view::npos) {
    // Returning here means a fraction on the same line is not tried. Once a percent sign is
    // present, only a readable number above 100 falls through to fraction_percent.
    if (percent == 0 || !(is_digit(line[percent - 1]) || line[percent - 1] == '.')) return std::nullopt;
    std::size_t start = percent;
    while (start > 0 && (is_digit(line[start - 1]) || line[start - 1] == '.')) --start;
    auto value = read_decimal(line.substr(start, percent - start));
    if (!value) return std::nullopt;
    if (*value >= 0 && *value <= 100) return static_cast<float>(*value);
  }
  return fraction_percent(line);
}

std::optional<std::uint64_t> read_duration_ms(std::string_view run) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t parts[3] = {0, 0, 0};  // hours, minutes, seconds
  int next_unit = 0;                   // units already passed: h = 1, m = 2, s = 3
  bool hours_or_minutes = false;
  std::string_view digits;
  std::size_t digits_start = 0;
  auto group_value = [&](std::string_view group) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value);
    if (ec != std::errc() || end != group.data() + group.size()) return std::nullopt;
    return value;
  };
  for (std::size_t i = 0; i < run.size(); ++i) {
    char c = run[i];
    if (is_digit(c)) {
      if (digits.empty()) digits_start = i;
      digits = run.substr(digits_start, i - digits_start + 1);
      continue;
    }
    int unit = c == 'h' ? 1 : c == 'm' ? 2 : c == 's' ? 3 : 0;
    // Units must come in rising order, so "5m1h" is refused at its h (1 <= 2), as is a unit
    // without digits.
    if (unit == 0 || digits.empty() || unit <= next_unit) return std::nullopt;
    auto value = group_value(digits);
    if (!value) return std::nullopt;
    parts[unit - 1] = *value;
    next_unit = unit;
    if (unit < 3) hours_or_minutes = true;
    digits = {};
  }
  if (!digits.empty()) {
    // Bare trailing digits need an earlier h or m: "1h30" is 3630 seconds, while "45" alone gives
    // none.
    if (!hours_or_minutes) return std::nullopt;
    auto value = group_value(digits);
    if (!value) return std::nullopt;
    parts[2] = *value;
  } else if (next_unit == 0) {
    return std::nullopt;  // nothing given at all
  }
  if (parts[1] > 59 || parts[2] > 59) return std::nullopt;
  // Each bound is tested before the arithmetic it protects, since unsigned overflow would wrap to
  // a wrong time. "0h12m34" becomes 12 minutes, 754 seconds, then 754000 ms.
  if (parts[0] > (kMax - parts[1]) / 60) return std::nullopt;
  std::uint64_t minutes = parts[0] * 60 + parts[1];
  if (minutes > (kMax - parts[2]) / 60) return std::nullopt;
  std::uint64_t seconds = minutes * 60 + parts[2];
  if (seconds > kMax / 1000) return std::nullopt;
  return seconds * 1000;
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
  // The two figures are filled separately and may come from different rows, neither of them the
  // status line; a value found lower down is not overwritten.
  for (auto it = lines.rbegin(); it != lines.rend() && !(found.percent && found.estimated_remaining_ms); ++it) {
    if (!found.percent) found.percent = line_progress_percent(*it);
    if (!found.estimated_remaining_ms) found.estimated_remaining_ms = line_estimate_ms(*it, ascii_lower(*it));
  }
  return found;
}

}  // namespace holven::engines
