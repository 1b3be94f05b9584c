// The read-only mark of a completed image. A finished image is sealed so
// that nothing writes to it by mistake; later checks refuse an image whose
// mark was taken away.
//
// The mark is the absence of write bits in the file's mode or, where the
// file system ignores the mode (ntfs-3g mounted without "permissions" accepts
// fchmod and changes nothing), the NTFS read-only bit 0x1. Sealing reads the
// mark back and fails when none sticks, so a seal never reports success on a
// file that stays writable. All three work on a descriptor opened without
// following a link.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/read_only_mark.h"

namespace holven::acquisition {

using platform::kNtfsReadOnlyBit;

Result<void, std::string> seal_completed_image(platform::Env& env, const platform::Fd& image);
// Whether either mark is on the file (platform/read_only_mark.h).
Result<bool, platform::IoError> image_is_sealed(platform::Env& env, const platform::Fd& image);
// Takes both marks away (before the file is removed).
Result<void, platform::IoError> unseal_image(platform::Env& env, const platform::Fd& image);

}  // namespace holven::acquisition
