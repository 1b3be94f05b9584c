// The read-only mark of a file, read one way for every caller (a sealed
// image, a disk image handed to TestDisk or fingerprinted for analysis).
//
// The mark is the absence of write bits in the mode or, where the file system
// ignores the mode (ntfs-3g mounted without "permissions" accepts fchmod and
// changes nothing), the NTFS read-only bit 0x1 of the file's attribute word.
// Advisory only: root ignores both.
#pragma once

#include <cstdint>

#include "platform/env.h"
#include "platform/file_info.h"

namespace holven::platform {

inline constexpr std::uint32_t kNtfsReadOnlyBit = 0x1;
inline constexpr std::uint32_t kWriteBits = 0222;

// Whether either mark is on the file behind `file` (opened without following
// a link), given its metadata `info` read from the same descriptor.
Result<bool, IoError> has_read_only_mark(Env& env, const Fd& file, const FileInfo& info);
// The same, reading the metadata itself.
Result<bool, IoError> has_read_only_mark(Env& env, const Fd& file);

}  // namespace holven::platform
