// Where a written file's bytes stop when the drive took less than its
// length: FUSE drives report no holes, and ntfs-3g gives a file its whole
// length with zeros past what the drive took, so a tail that reads as zeros
// is the only sign.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/env.h"
#include "platform/fd.h"

namespace holven::recover {

// The shortest run of zeros at a file's end taken for bytes never written:
// shorter runs are common at the end of whole files.
inline constexpr std::uint64_t kZeroTail = 64 * 1024;

// The offset from which the file open at `fd`, `size` bytes long, reads as
// zeros to its end, when that run is at least kZeroTail long or the whole
// file; none otherwise, for an empty file, and when a read fails or comes
// back short. Reads the tail first and goes back only while it is zeros.
std::optional<std::uint64_t> zeros_from(platform::Env& env, const platform::Fd& fd, std::uint64_t size);

}  // namespace holven::recover
