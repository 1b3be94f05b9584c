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
// Whether what lies at a bound name, whose text form reads `now` on the file
// system whose UUID is `volume_now` (empty: not known), is what was bound as
// `recorded`. With the UUID of the file system that held it when it was
// bound (`recorded_volume`): that very file system and the same file index,
// whatever its serial says; the serial is only the device number, which a
// replug, a boot or any FUSE mount gives out anew, and which another volume
// may take over. Without one: the text form as bound. Whether the file's
// own facts agree too is the caller's to judge.
bool is_bound_identity(std::string_view now, std::string_view recorded, std::string_view volume_now,
                       const std::optional<std::string>& recorded_volume);
// Whether two text forms name the same file index, whatever their serials.
bool same_file_index(std::string_view a, std::string_view b);

}  // namespace holven
