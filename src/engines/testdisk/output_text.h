// Line handling shared by the TestDisk poll (latest line), the diagnostics of
// a finished run and the output parser. TestDisk's standard output is an
// ncurses screen stream: cursor moves and attribute changes stand between
// the words, and its last line is a terminal reset, so every line shown to a
// person goes through clean_terminal_line first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/engines/terminal_line.h"

namespace holven::engines {

// The lines of `text`: what lies between line feeds, a carriage return
// directly before a line feed dropped (other carriage returns stay).
std::vector<std::string_view> split_output_lines(std::string_view text);

// `text` with every carriage return turned into a line feed, split at line
// feeds: a progress screen that rewrites one line yields each state of it.
std::vector<std::string_view> split_screen_lines(std::string& text);

// The first `count` Unicode characters of valid UTF-8 text.
std::string_view cut_characters(std::string_view text, std::size_t count);

// Up to `limit` lines of `capture` that are not empty once cleaned and
// trimmed, the last ones, oldest first, each cut to 512 characters.
std::vector<std::string> last_display_lines(std::string_view capture, std::size_t limit);

}  // namespace holven::engines
