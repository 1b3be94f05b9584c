#include "src/engines/terminal_line.h"

namespace holven::engines {
namespace {

constexpr char kEscape = 0x1B;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string clean_terminal_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(line[k]); };
  while (i < line.size()) {
    unsigned char c = byte(i);
    if (c != kEscape) {
      out.push_back(is_control(c) ? ' ' : line[i]);
      ++i;
      continue;
    }
    ++i;  // the escape itself
    if (i < line.size() && line[i] == '[') {
      // Control sequence: parameter and intermediate bytes, then one final byte.
      ++i;
      while (i < line.size() && (byte(i) < 0x40 || byte(i) > 0x7E)) ++i;
      if (i < line.size()) ++i;
    } else if (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) {
      while (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) ++i;
      if (i < line.size()) ++i;
    } else if (i < line.size()) {
      ++i;
    }
    out.push_back(' ');
  }
  return out;
}

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "drwxr-xr-x     0     0      4096 14-Dec-2026 22:39 name": a row of the
// folder picker, the current one marked with ">".
bool is_listing_row(std::string_view line) {
  if (!line.empty() && line.front() == '>') line.remove_prefix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.size() < 12 || std::string_view("-dlcbps").find(line[0]) == std::string_view::npos) return false;
  for (char c : line.substr(1, 9)) {
    if (std::string_view("rwxsStT-").find(c) == std::string_view::npos) return false;
  }
  return line[10] == ' ' && line[11] == ' ';
}

}  // namespace

bool is_engine_screen_furniture(std::string_view line) {
  // The banner, also where a redraw ran it into a button on the same line.
  if ((has(line, "PhotoRec ") || has(line, "TestDisk ")) && has(line, ", Data Recovery Utility")) return true;
  // The disk chooser's header and its one row, run together.
  if (has(line, "Start End") && has(line, "Size in sectors")) return true;
  if (has(line, "<grenier@cgsecurity.org>") || line == "https://www.cgsecurity.org" ||
      line == "http://www.cgsecurity.org") {
    return true;
  }
  if (line.starts_with("Keys:") || line.starts_with("Directory listing in progress") || line.starts_with("Directory /") ||
      line.starts_with("Disk identification, please wait") ||
      line == "Do not choose to write the files to the same partition they were stored on.") {
    return true;
  }
  // Menu buttons ("[ Quit ]", ">[Continue]", "Stop") stand alone on their line.
  std::string_view bare = line;
  while (!bare.empty() && (bare.front() == '>' || bare.front() == '[' || bare.front() == ' ')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == ']' || bare.back() == ' ' || bare.back() == '=')) bare.remove_suffix(1);
  for (std::string_view button : {"Stop", "Quit", "Continue", "Proceed", "Ok"}) {
    if (bare == button) return true;
  }
  return is_listing_row(line);
}

}  // namespace holven::engines
