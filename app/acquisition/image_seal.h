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
#include <string_view>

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

// Refuses, before anything is imaged, an image workspace whose drive would
// take neither mark, so that the completed image could not be sealed (exFAT
// through exfat-fuse accepts fchmod and keeps no permissions): a scratch
// file in the folder `workspace` is sealed the way an image is, then
// unsealed and removed. A folder that cannot be asked (read-only, full, a
// step failing on its own) passes here and fails where the imaging writes,
// in that step's words. Not retryable: the drive will not change.
inline constexpr std::string_view kWorkspaceTakesNoSeal =
    "The image workspace's drive cannot make a file read-only (exFAT, for one, keeps no permissions), so the "
    "completed image could not be protected from changes: such a drive is unsupported as an image workspace. "
    "Choose a folder for the image workspace on a drive whose file system keeps a read-only mark (ext4, XFS, "
    "btrfs or NTFS)";
Result<void, std::string> check_workspace_takes_seal(platform::Env& env, const std::string& workspace);

}  // namespace holven::acquisition
