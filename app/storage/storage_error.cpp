/*
 * Turns volume GUID text into one comparable form and masks raw device names inside messages.
 * Masking sends the message through a fixed table of prefix passes, each reading the output of the
 * one before, so the table order decides which prefix claims a name. GUID parsing strips the
 * wrapping first, then checks what remains character by character. Both build new strings and keep
 * no state between calls.
 */
#include "app/storage/storage_error.h"

#include <array>
#include <cstring>

#include "src/core/white_space.h"

namespace holven::storage {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `at` must not exceed `text.size()`, or the unsigned subtraction wraps; the loop in redact_pass
// guarantees this.
bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != lower(prefix[i])) return false;
  }
  return true;
}

struct RedactionPass {
  std::string_view prefix;
  bool (*next_ok)(char);
  // Which characters continue a reference after the prefix.
  bool (*continues)(char);
};

bool reference_char(char c) { return is_letter(c) || is_digit(c) || c == ':' || c == '-'; }
// Linux device names also run over "_", "." and "/" (/dev/disk/by-id/..., /dev/mapper/x.y).
bool linux_reference_char(char c) { return reference_char(c) || c == '_' || c == '.' || c == '/'; }

// The order matters: "/dev/disk3" is taken whole before "disk" could leave "/dev/" behind,
// and the Linux pass runs last so that the longer forms above keep their own endings.
constexpr std::array<RedactionPass, 10> kPasses = {{
    {"/dev/rdisk", is_digit, reference_char},
    {"/dev/disk", is_digit, reference_char},
    {"\\\\.\\physicaldrive", is_digit, reference_char},
    {"//./physicaldrive", is_digit, reference_char},
    {"rdisk", is_digit, reference_char},
    {"physicaldrive", is_digit, reference_char},
    {"disk", is_digit, reference_char},
    {"\\\\.\\", is_letter, reference_char},
    {"//./", is_letter, reference_char},
    {"/dev/", is_letter, linux_reference_char},
}};

std::string redact_pass(std::string_view text, const RedactionPass& pass) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!starts_with_ignoring_case(text, i, pass.prefix)) {
      out += text[i++];
      continue;
    }
    std::size_t after = i + pass.prefix.size();
    // A prefix without an acceptable next character is ordinary text and is copied with its own
    // spelling: "disk full" stays, because a space is not a digit.
    if (after >= text.size() || !pass.next_ok(text[after])) {
      out.append(text.substr(i, pass.prefix.size()));
      i = after;
      continue;
    }
    // The reference ends at the first character that `continues` rejects. In "/dev/disk2s1: busy"
    // the colon still belongs to it, so the result is "[physical device] busy".
    std::size_t end = after;
    while (end < text.size() && pass.continues(text[end])) ++end;
    // The replacement contains none of the table's prefixes, so later passes leave it alone.
    out += "[physical device]";
    i = end;
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_volume_guid(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = trim_white_space(*text);
  if (s.empty()) return std::nullopt;
  // Keeps only what stands between the first "{" and the next "}", which drops the "\\?\Volume"
  // part of a volume name. With no closing brace the text stays whole, and the loops below remove
  // braces at its ends only.
  if (std::size_t open = s.find('{'); open != std::string_view::npos) {
    std::string_view rest = s.substr(open + 1);
    if (std::size_t close = rest.find('}'); close != std::string_view::npos) s = rest.substr(0, close);
  }
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  if (s.size() != 36) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Groups of 8-4-4-4-12 put the dashes at 8, 8+1+4 = 13, 18 and 23; every other place must be a
    // hex digit.
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !is_hex(s[i])) return std::nullopt;
    out += lower(s[i]);
  }
  return out;
}

std::string redact_device_references(std::string_view message) {
  std::string text(message);
  for (const RedactionPass& pass : kPasses) text = redact_pass(text, pass);
  return text;
}

}  // namespace holven::storage
