// Destination checks: binding a directory the application will write into
// (a recovery destination, an image workspace) to what identifies it, and
// checking that binding again before each step that writes there.
//
//   capture_destination_identity   canonical path, directory identity, and the
//                                  medium and volume under it (from the listed
//                                  volume that holds the folder); a drive that
//                                  keeps nothing (check_drive_keeps_data) and
//                                  a volume without a UUID refused
//   verify_recovery_destination    capture afresh and compare all six facts;
//                                  refuse the source's own disk
//   verify_destination_volume      no inventory: path, identity, volume size
//   verify_destination_directory   identity only
//   ensure_destination_free_space  free bytes against required + 64 MiB
//
// A directory is read without following a final link: a symlink (or a file)
// where the directory was is refused. Every failure is a fixed message and
// nothing is changed on disk. Synchronous, no state of its own; safe on any
// thread as far as the Env and the volume lookup are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/destination_identity.h"
#include "app/storage/directory_identity.h"
#include "app/storage/mountinfo.h"
#include "app/storage/recovery_sources.h"
#include "app/storage/source_cache.h"
#include "app/storage/storage_access.h"
#include "app/storage/storage_error.h"
#include "base/result.h"
#include "platform/env.h"
#include "src/core/poisonable_mutex.h"

namespace holven::storage {

// Free space kept back on every destination, and the largest request that
// still fits beside it in 64 bits.
inline constexpr std::uint64_t kDestinationSafetyReserve = 67'108'864;
inline constexpr std::uint64_t kMaxRequiredDestinationBytes = UINT64_MAX - kDestinationSafetyReserve;

inline constexpr std::string_view kNotARealDirectory =
    "The recovery destination directory could not be verified as a real directory";
inline constexpr std::string_view kDestinationChanged =
    "The recovery destination could not be verified as the originally selected directory and volume";
inline constexpr std::string_view kDestinationOnSourceDrive =
    "Choose a recovery destination on a different physical drive from the source";
inline constexpr std::string_view kDestinationNoLongerMatches =
    "The recovery destination no longer matches the originally selected directory";
inline constexpr std::string_view kDestinationOtherVolume =
    "The recovery destination now refers to a different logical volume";
inline constexpr std::string_view kDestinationDirectoryChanged =
    "The recovery destination directory could not be verified as the originally selected directory";
inline constexpr std::string_view kRecoveryFileSizeInvalid = "The next recovery file size is invalid";
inline constexpr std::string_view kFreeSpaceUnverified =
    "Holvenmarsh could not verify free space on the recovery destination";

inline constexpr std::string_view kDestinationNotAbsolute = "The recovery destination path must be absolute";
inline constexpr std::string_view kWorkspaceNotAbsolute = "The image workspace path must be absolute";

// What a refusal names: the folder the person chose for it (a deep scan's
// output is its recovery destination).
enum class SpaceHolder { kRecoveryDestination, kImageWorkspace };

// A path of a folder the application will write into is taken only whole:
// a relative one would be resolved against the application's own working
// folder, which no person chose.
Result<void, std::string> require_absolute_folder(std::string_view path, SpaceHolder holder);

// The source's medium, passed by callers whose source has one (a live volume
// or disk) so that a destination on that same disk is refused.
struct SourceMediaBinding {
  std::string media_identity;
  std::uint64_t media_capacity_bytes = 0;

  bool operator==(const SourceMediaBinding&) const = default;
};

// What the listed volume that holds a folder says of its storage.
struct HoldingVolumeFacts {
  std::string backing_device_id;  // "windows:physicaldrive<N>"
  std::optional<std::string> media_identity;
  std::optional<std::uint64_t> media_capacity_bytes;
  std::optional<std::string> volume_uuid;
  std::optional<std::uint64_t> capacity_bytes;  // the file system's size

  bool operator==(const HoldingVolumeFacts&) const = default;
};

// Finds the listed volume that holds a canonical folder. A folder on no
// listed volume fails with kind UnsupportedVolume.
using HoldingVolumeLookup = std::function<Result<HoldingVolumeFacts, StorageError>(const std::string& canonical)>;

// How the checks reach the machine: the OS seam and the volume lookup.
struct DestinationAccess {
  platform::Env* env = nullptr;
  HoldingVolumeLookup find_volume;
};

// The process form: folders are found among the listed volumes (the folder
// rule of the source lists).
DestinationAccess destination_access(const StorageAccess& storage);
HoldingVolumeFacts holding_volume_facts(const ListedVolume& volume);

// Canonical paths compared component by component: repeated separators and
// "." do not count, names compare exactly.
bool same_path(std::string_view a, std::string_view b);

// lstat (a link or non-directory is refused), then the directory itself
// opened without following links and read from its descriptor.
Result<DirectoryIdentity, std::string> read_directory_identity(platform::Env& env, const std::string& path);

// The words for a folder whose volume has no file-system UUID: nothing
// tells that volume from another later, so it is refused for good (the
// words classify as not retryable), in `holder`'s words.
inline constexpr std::string_view kDestinationWithoutUuid =
    "The recovery destination's volume has no file-system UUID, so Holvenmarsh has no identity to keep for it and "
    "could not tell it from another volume later: a volume without one is unsupported as a recovery destination. "
    "Give the volume a file system that has a UUID, or choose a folder on another drive";
inline constexpr std::string_view kWorkspaceWithoutUuid =
    "The image workspace's volume has no file-system UUID, so Holvenmarsh has no identity to keep for it and could "
    "not tell it from another volume later: a volume without one is unsupported as an image workspace. Give the "
    "volume a file system that has a UUID, or choose a folder on another drive";
std::string_view volume_without_uuid(SpaceHolder holder);

// A FUSE driver that does not write a file's data to the disk when asked
// (fsync, fdatasync, a folder's fsync and syncfs all leave the device
// untouched; fusefat writes only at unmount), so nothing saved through it
// survives a pulled drive or a power cut; and the kernel's driver of the
// same file system, which does.
struct UndurableDriver {
  std::string_view name;           // as mountinfo names it
  std::string_view kernel_driver;  // for the words
};
inline constexpr UndurableDriver kUndurableDrivers[] = {{"fusefat", "FAT"}};

// The undurable driver of a mount, known from mountinfo: its type with the
// driver's subtype ("fuse.fusefat", "fuseblk.fusefat"), or a plain FUSE type
// whose source is the driver's name; none for any other mount.
std::optional<UndurableDriver> undurable_mount_driver(const MountEntry& mount);
std::string undurable_drive_refusal(SpaceHolder holder, const UndurableDriver& driver);

// Refuses a folder whose mount (found by the held folder's mount id in
// mountinfo) goes through an undurable driver, before anything is written
// there. Asked only of FUSE file systems; a folder that cannot be asked
// (gone, an unreadable mount table) passes here and fails where it is used.
Result<void, std::string> check_drive_keeps_data(platform::Env& env, const std::string& canonical,
                                                 SpaceHolder holder);

// Refuses a relative path (require_absolute_folder), and a drive that keeps
// nothing (check_drive_keeps_data) before its volume's facts, in `holder`'s
// words.
Result<RecoveryDestinationIdentity, std::string> capture_destination_identity(
    const DestinationAccess& access, const std::string& path,
    SpaceHolder holder = SpaceHolder::kRecoveryDestination);

Result<void, std::string> verify_recovery_destination(const DestinationAccess& access,
                                                      const RecoveryDestinationIdentity& bound,
                                                      const std::optional<SourceMediaBinding>& source);

Result<void, std::string> verify_destination_volume(platform::Env& env, const RecoveryDestinationIdentity& bound);

Result<void, std::string> verify_destination_directory(platform::Env& env, const RecoveryDestinationIdentity& bound);


// The free bytes available to the caller when they cover required + reserve.
Result<std::uint64_t, std::string> ensure_destination_free_space(
    platform::Env& env, const std::string& path, std::uint64_t required,
    SpaceHolder holder = SpaceHolder::kRecoveryDestination);

// Refuses, before a deep scan starts, a destination drive where the engine's
// carved files would be lost: one that does not read back, through the
// descriptor that wrote it, what was just written to a file still open (FAT
// through fusefat), so that PhotoRec's check of each file it carves rejects
// it. Asked of a FUSE drive (the kernel's own file systems read back
// through one page cache) with a scratch file in the bound folder
// `canonical`, removed again; a drive that cannot be asked (read-only, full)
// passes here and fails where the scan writes, in that step's words.
inline constexpr std::string_view kEngineOutputUnreliable =
    "The drive of this folder does not read back what was just written to a file that is still open (as FAT "
    "mounted through fusefat does), so the deep scan's engine would reject every file it finds there. Choose a "
    "folder on another drive for the deep scan";
Result<void, std::string> check_engine_output_drive(platform::Env& env, const std::string& canonical);

// The destination bound from the cached listing: the cached volume whose
// mount path holds the folder (the deepest, with no other mount between
// them), or none (no such entry, a mount between, an unreadable mount table,
// or a poisoned cache lock), in which case the caller captures it afresh.
Result<std::optional<RecoveryDestinationIdentity>, std::string> verify_preselected_destination(
    platform::Env& env, PoisonableMutex<SourceCache>& cache, const std::string& path);

// Whether the destination lies on the physical device named by
// `source_backing_device_id` (a listed disk's or volume's backingDeviceId);
// a destination on no listed volume is not on it.
Result<bool, StorageError> destination_on_source_device(const DestinationAccess& access, const std::string& path,
                                                        std::string_view source_backing_device_id);
// The same for a listed disk, and for the disk under a listed volume.
Result<bool, StorageError> destination_on_device_source(const DestinationAccess& access, const std::string& path,
                                                        const ListedDisk& device);
Result<bool, StorageError> destination_on_volume_source(const DestinationAccess& access, const std::string& path,
                                                        const ListedVolume& volume);

}  // namespace holven::storage
