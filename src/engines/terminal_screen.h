// TerminalScreen: an engine's progress screen replayed from its captured
// standard output. 64 rows of 256 bytes; printable ASCII is stored at the
// cursor, a handful of control bytes and ESC sequences move the cursor or
// erase, everything else is ignored, so no capture can make it fail. The
// engines redraw only the characters that change (a percentage going from
// 40 to 41 writes "1%" one column on): any one piece of the stream is no
// figure, the row it lands in is, once the engine has finished drawing it
// (drawing()). Fed in any cuts (a poll may end inside an escape sequence),
// the screen is the same as when fed at once. What a whole erase took away
// is kept until asked for (take_erased), so that a screen shown between
// two polls is not lost.
//
//   Ground --ESC--> Escape --"["--> ControlSequence --final byte 64..126--> Ground
//                     |  "M": row up; any other byte: dropped --> Ground
//                     |  32..47 (a character set's "(", say) --> Intermediate
//   Intermediate: more of 32..47; the final byte ends it, dropped --> Ground
//   ControlSequence: up to 64 parameter bytes; the 65th abandons it (dropped)
//
// Carried out: A B C D (moves), G (column), H f (position), J (only 2: clear
// all), K (erase in row), d (row). The cursor never leaves the screen: text
// at the right edge keeps overwriting column 255, line feeds at the bottom
// stay on row 63.
//
// A plain value; one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holven::engines {

class TerminalScreen {
 public:
  static constexpr std::size_t kRows = 64;
  static constexpr std::size_t kColumns = 256;

  TerminalScreen() { clear(); }

  void feed(std::string_view bytes);
  // Rows top to bottom, blank rows dropped, each trimmed of spaces at both ends.
  std::vector<std::string> lines() const;
  // One row as lines() gives it (empty when blank).
  std::string line(std::size_t row) const { return row < kRows ? row_text(cells_[row]) : std::string(); }
  // Whether `row` is being drawn: the cursor is on it with text at or after
  // its column. Such a row may show a redraw in part ("29%" on the way from
  // "19%" to "20%", or a partition's place without its size yet).
  bool drawing(std::size_t row) const;

  // How many times the whole screen was erased: an engine starts each of
  // its screens on an erased one.
  std::uint64_t erasures() const { return erasures_; }
  // A screen as it stood when it was erased: its rows as lines() gave them,
  // and its number (how many erasures came before it).
  struct ErasedScreen {
    std::uint64_t number = 0;
    std::vector<std::string> lines;
  };
  // The screens erased with text on them since the last call, oldest first
  // (the newest kKeptErasures): what an engine showed on each before it drew
  // the next, or before it erased its screen on exit.
  std::vector<ErasedScreen> take_erased();
  static constexpr std::size_t kKeptErasures = 8;

  std::size_t row() const { return row_; }
  std::size_t column() const { return column_; }

 private:
  enum class State : std::uint8_t { Ground, Escape, Intermediate, ControlSequence };
  void clear();
  void ground(unsigned char byte);
  void carry_out(char final_byte);

  using Row = std::array<char, kColumns>;
  static std::string row_text(const Row& row);

  std::array<Row, kRows> cells_;
  std::vector<ErasedScreen> erased_;
  std::uint64_t erasures_ = 0;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  State state_ = State::Ground;
  std::string parameters_;
};

}  // namespace holven::engines
