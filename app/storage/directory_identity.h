// DirectoryIdentity: the file-system identity of an opened directory, the
// volume serial number and the file index, so that a directory replaced under
// the same path is told apart from the one that was checked. Its text form,
// "windows:<serial>:<index>" in lower-case hexadecimal without leading zeros,
// is what the catalog stores. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace holven {

struct DirectoryIdentity {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_index = 0;

  bool operator==(const DirectoryIdentity&) const = default;
};

// "windows:" + serial + ":" + index, both lower-case hex, no leading zeros.
std::string text_form(const DirectoryIdentity& identity);

}  // namespace holven
