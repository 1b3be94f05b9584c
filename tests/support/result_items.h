// A recoverable result of a still image at `path`, as a quick scan would
// list it: what the recovery tests and benchmark put in their catalogs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "src/items/recovery_item.h"

namespace holven::testing {

inline RecoveryItem item_named(const std::string& id, const std::string& path, std::uint64_t size) {
  RecoveryItem item;
  item.id = id;
  item.source_path = path;
  item.display_name = std::filesystem::path(path).filename().string();
  item.format_name = "JPEG image";
  item.kind = "still-image";
  item.size = size;
  item.recoverable = true;
  return item;
}

}  // namespace holven::testing
