// Lines the engines print to their ncurses screens, made fit to show a
// person: both engines' captures carry cursor moves and attribute changes
// between the words.
#pragma once

#include <string>
#include <string_view>

namespace holven::engines {

// Each terminal control sequence (ESC "[" parameters and a final byte; ESC,
// intermediate bytes and a final byte; ESC and one byte) and every other
// control byte replaced by one space.
std::string clean_terminal_line(std::string_view line);

}  // namespace holven::engines
