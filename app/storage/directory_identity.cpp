/*
 * Writes a directory identity as one line of text, reads it back, and decides whether an identity
 * seen now is the one recorded. The parser accepts only the spelling the writer produces, so equal
 * texts mean equal identities. Without a recorded volume the whole texts must match; with one, the
 * volume must match and only the file index is compared.
 */
#include "app/storage/directory_identity.h"

#include <charconv>

namespace holven {
namespace {

void append_hex(std::string& out, std::uint64_t value) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;  // 16 hex digits always fit
  out.append(buffer, end);
}

}  // namespace

std::string text_form(const DirectoryIdentity& identity) {
  std::string out = "windows:";
  append_hex(out, identity.volume_serial);
  out.push_back(':');
  append_hex(out, identity.file_index);
  return out;
}

std::optional<DirectoryIdentity> parse_text_form(std::string_view text) {
  constexpr std::string_view kPrefix = "windows:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DirectoryIdentity identity;
  // Lower-case hex without leading zeros (a lone "0" is zero), whole fields.
  auto field = [](std::string_view digits, auto& value) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    for (char c : digits) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // A value too large for its field sets ec and is refused, not wrapped.
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  // A second colon lands in the last field and fails as a non-digit; "windows:1a:2f" gives 26 and
  // 47.
  if (!field(text.substr(0, colon), identity.volume_serial) || !field(text.substr(colon + 1), identity.file_index)) {
    return std::nullopt;
  }
  return identity;
}

bool is_bound_identity(std::string_view now, std::string_view recorded, std::string_view volume_now,
                       const std::optional<std::string>& recorded_volume) {
  if (!recorded_volume) return now == recorded;
  // Two empty volumes do not count as a match.
  if (volume_now.empty() || volume_now != *recorded_volume) return false;
  // The serial may differ here: "windows:1a:2f" matches "windows:3:2f".
  return same_file_index(now, recorded);
}

bool same_file_index(std::string_view a, std::string_view b) {
  const auto first = parse_text_form(a);
  const auto second = parse_text_form(b);
  // Text that does not parse matches nothing, not even itself.
  return first && second && first->file_index == second->file_index;
}

}  // namespace holven
