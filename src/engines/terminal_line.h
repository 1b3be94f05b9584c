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

// A cleaned, trimmed line that is the engines' screen furniture, not news of
// the run: the banner (name and version, author, web site), key help, menu
// buttons, the "please wait" notes, and the folder picker's listing that the
// out-of-space prompt draws. Diagnostics leave these out.
bool is_engine_screen_furniture(std::string_view line);

}  // namespace holven::engines
