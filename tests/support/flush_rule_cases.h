// File-system types whose syncfs does or does not leave the written blocks
// in the disk's cache, for the rows that show a folder fsync follows a
// syncfs exactly where it must (this kernel mounts neither FAT nor exFAT).
#pragma once

#include <cstdint>

#include "platform/filesystem_flush.h"

namespace holven::testing {

struct FlushRuleCase {
  const char* what;
  std::uint64_t type;   // statfs magic
  bool fsync_follows;   // a folder fsync must follow each syncfs
};

inline constexpr FlushRuleCase kFlushRuleCases[] = {{"FAT", platform::kMsdosFilesystemMagic, true},
                                                    {"exFAT", platform::kExfatFilesystemMagic, true},
                                                    {"ext4", 0xEF53, false}};

}  // namespace holven::testing
