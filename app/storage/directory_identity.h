// DirectoryIdentity: the file-system identity of an opened directory, the
// volume serial number and the file index, so that a directory replaced under
// the same path is told apart from the one that was checked. Its text form,
// "windows:<serial>:<index>" in lower-case hexadecimal without leading zeros,
// is what the catalog stores. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holven {

struct DirectoryIdentity {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_index = 0;

  bool operator==(const DirectoryIdentity&) const = default;
};

// "windows:" + serial + ":" + index, both lower-case hex, no leading zeros.
std::string text_form(const DirectoryIdentity& identity);
// The identity of a text form as text_form writes it; none for anything else.
std::optional<DirectoryIdentity> parse_text_form(std::string_view text);
// Whether two text forms name the same file index on volumes whose serials
// differ: the serial is the file system's device number, which the kernel
// may give out anew at a boot or a replug, so the same file can read so.
// Whether it is the same file is the caller's to judge (what lies at the
// bound name, whose it is).
bool differs_only_in_volume_serial(std::string_view now, std::string_view recorded);

}  // namespace holven
