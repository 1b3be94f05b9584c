// TerminalScreen: an engine's progress screen replayed from its captured
// standard output. 64 rows of 256 bytes; printable ASCII is stored at the
// cursor, a handful of control bytes and ESC sequences move the cursor or
// erase, everything else is ignored, so no capture can make it fail. The
// engines redraw only the characters that change (a percentage going from
// 40 to 41 writes "1%" one column on): any one piece of the stream is no
// figure, the row it lands in is. Fed in any cuts (a poll may end inside an
// escape sequence), the screen is the same as when fed at once.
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
  // The row text (not blanks) was last written to, as the screen shows it
  // now (or as it stood when the screen was last erased, when nothing was
  // written since), trimmed; nothing when no text was written.
  std::optional<std::string> latest_row() const;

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
  std::optional<std::size_t> last_row_;
  std::optional<std::string> erased_row_;  // the last-written row as an erase left it
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  State state_ = State::Ground;
  std::string parameters_;
};

}  // namespace holven::engines
