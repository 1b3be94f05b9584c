// What an engine driver records of a source image before the engine reads
// it, and compares again while and after it runs: an image truncated,
// rewritten or replaced mid-run gives the engine plausible but wrong results
// (it reads past the end as nothing, or carves zeros) and still ends well.
// The device and inode catch a replaced file; the nanosecond modification
// time a rewrite in place; the size a truncation.
#pragma once

#include <cstdint>

#include "platform/file_info.h"

namespace holven::engines {

struct ImageSnapshot {
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ImageSnapshot&) const = default;
};

inline ImageSnapshot image_snapshot_of(const platform::FileInfo& info) {
  return ImageSnapshot{info.modified_ns, info.size, info.device, info.inode};
}

}  // namespace holven::engines
