// TerminalScreen: the engine's progress screen replayed from its captured
// standard output. 64 rows of 256 bytes; printable ASCII is stored at the
// cursor, a handful of control bytes and ESC sequences move the cursor or
// erase, everything else is ignored, so no capture can make it fail.
//
//   Ground --ESC--> Escape --"["--> ControlSequence --final byte 64..126--> Ground
//                     |  "M": row up; any other byte: dropped --> Ground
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

  std::size_t row() const { return row_; }
  std::size_t column() const { return column_; }

 private:
  enum class State : std::uint8_t { Ground, Escape, ControlSequence };
  void clear();
  void ground(unsigned char byte);
  void carry_out(char final_byte);

  std::array<std::array<char, kColumns>, kRows> cells_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  State state_ = State::Ground;
  std::string parameters_;
};

}  // namespace holven::engines
