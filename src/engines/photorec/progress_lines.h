// The figures picked off the rendered lines of the engine's progress screen:
// the status line, the percentage and the estimated remaining time. Lines
// are searched from the bottom of the screen upward; the lowest line that
// yields a figure wins. A line that yields nothing leaves the figure absent.
//
// Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holven::engines {

inline constexpr std::size_t kMaxStatusLineChars = 512;

// The percentage a line shows: the number before its last "%" when that lies
// from 0 to 100 (a "%" without a number before it: none), otherwise the
// first white-space piece reading a/b with 0 <= a <= b and b > 0, its ends
// stripped of anything but digits and "/".
std::optional<float> line_progress_percent(std::string_view line);

// A duration written as [Nh][Nm][Ns], units in that order and at most once,
// with trailing digits as seconds when hours or minutes came before
// ("0h12m34"); minutes and seconds at most 59. In milliseconds.
std::optional<std::uint64_t> read_duration_ms(std::string_view run);

struct ProgressLineValues {
  std::optional<std::string> status_line;  // first 512 characters
  std::optional<float> percent;
  std::optional<std::uint64_t> estimated_remaining_ms;
  // The engine's prompt for another destination after a write failed for
  // lack of space: it deleted the file it was writing and waits for ever.
  bool destination_full = false;
};

// `lines` top to bottom, as rendered.
ProgressLineValues search_progress_lines(const std::vector<std::string>& lines);

}  // namespace holven::engines
