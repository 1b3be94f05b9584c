/*
 * Splits the mount table into lines and each line into space-separated fields, then builds a
 * record from them. Fields are cut before escapes are undone, because an unescaped space inside a
 * path would otherwise shift every later field.
 */
#include "platform/mountinfo.h"

#include <charconv>

namespace holven::platform {
namespace {

// The pieces are views into `line`, so the text must outlive them; runs of spaces yield no empty
// piece.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Both numbers must fill their side of the colon: "8:1" gives 8 and 1, "8:1x" is refused. The
// outputs may already be changed when it returns false.
bool parse_device_number(std::string_view text, std::uint32_t& major, std::uint32_t& minor) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto a = std::from_chars(text.data(), text.data() + colon, major);
  auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
  return a.ec == std::errc() && a.ptr == text.data() + colon && b.ec == std::errc() &&
         b.ptr == text.data() + text.size();
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string unescape_mount_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space. "\777" would be 511, more than a byte holds, so
      // it stays as written.
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      if (value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = split_spaces(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The search for the dash starts at field 6, so passing this test also proves that fields 0 to
    // 5, used below, exist.
    if (dash + 2 >= f.size()) continue;
    MountEntry e;
    if (!parse_device_number(f[2], e.major, e.minor)) continue;
    auto [end_of_id, parsed] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.mount_id);
    if (parsed != std::errc() || end_of_id != f[0].data() + f[0].size()) continue;
    e.root = unescape_mount_text(f[3]);
    e.mount_point = unescape_mount_text(f[4]);
    e.options = std::string(f[5]);
    e.fs_type = std::string(f[dash + 1]);
    e.source = unescape_mount_text(f[dash + 2]);
    if (dash + 3 < f.size()) e.super_options = std::string(f[dash + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace holven::platform
