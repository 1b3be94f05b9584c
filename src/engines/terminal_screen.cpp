/*
 * Replays captured terminal output onto a fixed grid of characters. feed() runs a state machine
 * byte by byte: Ground bytes go to ground(), which draws or moves the cursor, while a control
 * sequence gathers in parameters_ until its final byte triggers carry_out(). Both work on the same
 * cells and cursor and keep every move in bounds, so cells_[row_][column_] is always a valid
 * index. The parser state outlives a call, so a sequence can continue in the next one.
 */
#include "src/engines/terminal_screen.h"

#include <algorithm>
#include <charconv>

#include "src/json/utf8.h"

namespace holven::engines {
namespace {

constexpr std::size_t kMaxParameterBytes = 64;

// One parameter: a u64 with an optional leading "+"; empty, unreadable or
// too large counts as 0.
std::uint64_t parameter_value(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::size_t clamp_to(std::uint64_t value, std::size_t limit) {
  return value > limit ? limit : static_cast<std::size_t>(value);
}

}  // namespace

// Blanks the cells only: the cursor, the parser state and the erasure count stay as they are.
void TerminalScreen::clear() {
  for (auto& row : cells_) row.fill(' ');
}

void TerminalScreen::feed(std::string_view bytes) {
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (state_) {
      case State::Ground:
        ground(byte);
        break;
      case State::Escape:
        // Ground is set first, so an unknown byte after ESC ends the sequence undrawn; only "["
        // and 32..47 choose another state.
        state_ = State::Ground;
        if (byte == 'M') {
          if (row_ > 0) --row_;
        } else if (byte == '[') {
          state_ = State::ControlSequence;
          parameters_.clear();
        } else if (byte >= 32 && byte <= 47) {
          state_ = State::Intermediate;  // "ESC ( B" chooses a character set: its "B" is no text
        }
        break;
      case State::Intermediate:
        if (byte < 32 || byte > 47) state_ = State::Ground;
        break;
      case State::ControlSequence:
        if (byte >= 64 && byte <= 126) {
          state_ = State::Ground;
          carry_out(static_cast<char>(byte));
        } else if (parameters_.size() < kMaxParameterBytes) {
          parameters_.push_back(static_cast<char>(byte));
        } else {
          state_ = State::Ground;
        }
        break;
    }
  }
}

void TerminalScreen::ground(unsigned char byte) {
  switch (byte) {
    case 8:
      if (column_ > 0) --column_;
      return;
    case 9:
      column_ = std::min<std::size_t>((column_ / 8 + 1) * 8, kColumns - 1);
      return;
    case 10:
      row_ = std::min(row_ + 1, kRows - 1);
      return;
    case 13:
      column_ = 0;
      return;
    case 27:
      state_ = State::Escape;
      return;
    default:
      break;
  }
  if (byte >= 32 && byte <= 126) {
    cells_[row_][column_] = static_cast<char>(byte);
    column_ = std::min(column_ + 1, kColumns - 1);
  }
}

void TerminalScreen::carry_out(char final_byte) {
  std::string text = json::to_valid_utf8(parameters_);
  std::string_view rest(text);
  while (!rest.empty() && (rest.front() == '<' || rest.front() == '>' || rest.front() == '?')) rest.remove_prefix(1);
  std::vector<std::uint64_t> values;
  // Pushes at least one value even when there are no parameters, so values[0] exists. "5;7" gives
  // 5 and 7, and H then puts the cursor on row 4, column 6, counted from 0.
  for (;;) {
    std::size_t semicolon = rest.find(';');
    values.push_back(parameter_value(rest.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  std::uint64_t p1 = values[0];
  // Moves and positions take a missing or zero parameter as 1. J and K test p1 instead, because K
  // treats 0 and 1 differently.
  std::uint64_t n = p1 == 0 ? 1 : p1;
  auto& row = cells_[row_];
  switch (final_byte) {
    case 'A':
      row_ = n >= row_ ? 0 : row_ - static_cast<std::size_t>(n);
      break;
    case 'B':
      // The count is capped before the addition, so a parameter near the 64-bit limit can't wrap
      // the sum: from row 5 it becomes 5 + 64 = 69, held at 63.
      row_ = clamp_to(row_ + std::min<std::uint64_t>(n, kRows), kRows - 1);
      break;
    case 'C':
      column_ = clamp_to(column_ + std::min<std::uint64_t>(n, kColumns), kColumns - 1);
      break;
    case 'D':
      column_ = n >= column_ ? 0 : column_ - static_cast<std::size_t>(n);
      break;
    case 'G':
      column_ = clamp_to(n - 1, kColumns - 1);
      break;
    case 'H':
    case 'f':
      row_ = clamp_to(n - 1, kRows - 1);
      if (values.size() >= 2) {
        std::uint64_t p2 = values[1] == 0 ? 1 : values[1];
        column_ = clamp_to(p2 - 1, kColumns - 1);
      } else {
        column_ = 0;
      }
      break;
    case 'J':
      if (p1 == 2) {
        // Has to run before clear(), while the rows still hold their text. A blank screen is not
        // stored but still counts as an erasure, so the stored numbers can have gaps.
        if (std::vector<std::string> shown = lines(); !shown.empty()) {
          if (erased_.size() == kKeptErasures) erased_.erase(erased_.begin());
          erased_.push_back(ErasedScreen{erasures_, std::move(shown)});
        }
        clear();
        ++erasures_;
      }
      break;
    case 'K':
      if (p1 == 1) {
        std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(column_) + 1, ' ');
      } else if (p1 == 2) {
        row.fill(' ');
      } else {
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(column_), row.end(), ' ');
      }
      break;
    case 'd':
      row_ = clamp_to(n - 1, kRows - 1);
      break;
    default:
      break;
  }
}

std::string TerminalScreen::row_text(const Row& row) {
  std::string_view text(row.data(), row.size());
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> TerminalScreen::lines() const {
  std::vector<std::string> out;
  for (const auto& row : cells_) {
    std::string text = row_text(row);
    // Skipping blank rows means an index into the result is not a screen row; line() takes the
    // real row number.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<TerminalScreen::ErasedScreen> TerminalScreen::take_erased() {
  std::vector<ErasedScreen> out;
  out.swap(erased_);
  return out;
}

bool TerminalScreen::drawing(std::size_t row) const {
  // This also guards the index below: row_ stays under kRows, so a row outside the screen returns
  // here.
  if (row != row_) return false;
  const Row& cells = cells_[row];
  return std::any_of(cells.begin() + static_cast<std::ptrdiff_t>(column_), cells.end(), [](char c) { return c != ' '; });
}

}  // namespace holven::engines
