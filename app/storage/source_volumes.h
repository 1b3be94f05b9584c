// The list of mounted volumes a deep scan may read ("list_source_volumes"):
// one entry per lettered volume record of the inventory, the volumes of the
// live startup disk marked, each volume's containing disk assessed, sorted
// removable first, then by label in byte order.
//
// A ListedVolume is the page record plus what stays inside the process: the
// keys and raw paths, the identities, every root on the same disk, and the
// Linux names (device node, mount path, device length) taken from the same
// inventory snapshot, so that a cached entry alone serves later probes,
// dismounts and destination checks. Consumers work on copies.
//
// The page form passes the elevation requirement: a live volume's raw
// sectors are never offered directly (deep work goes through a read-only
// image), and the startup disk is never imaged while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/inventory_records.h"
#include "app/storage/source_identity.h"
#include "app/storage/source_records.h"
#include "app/storage/storage_access.h"
#include "app/storage/storage_error.h"
#include "base/result.h"

namespace holven::storage {

inline constexpr std::string_view kNoRecoveryVolumes = "No mounted local recovery volumes were found";
inline constexpr std::string_view kRawReadyText = "Ready for a raw recovery scan that does not request source writes";
inline constexpr std::string_view kRawApprovalText =
    "Holvenmarsh will ask Windows for administrator approval when raw recovery starts";
inline constexpr std::string_view kImageApprovalText =
    "Holvenmarsh will ask Windows for administrator approval to create a read-only source image";
inline constexpr std::string_view kStartupImageRefusal =
    "Attach the startup disk to another computer before creating a recovery image";

struct ListedVolume {
  SourceVolume page;  // selectionToken stays absent in the list
  std::optional<std::string> volume_uuid;
  std::optional<std::uint64_t> media_capacity_bytes;
  std::string volume_key;          // "physicaldrive<N>:<letter>"
  std::string volume_device_path;  // "\\.\X:"
  std::string raw_device_path;     // "\\.\PhysicalDrive<N>"
  std::vector<std::string> mount_paths;
  std::string backing_device_id;   // "windows:physicaldrive<N>"
  std::optional<std::string> media_identity;
  std::optional<bool> device_encryption;

  // Linux names from the same snapshot: this volume's, its disk's node
  // (empty when the disk record is missing), and those of every lettered
  // volume on the same disk, in mount-path order.
  VolumePlatformNames platform;
  std::string disk_device_path;
  std::vector<VolumePlatformNames> disk_volumes;

  bool operator==(const ListedVolume&) const = default;
};

// The inventory, assessed; kNoRecoveryVolumes when nothing is listed.
Result<std::vector<ListedVolume>, StorageError> collect_source_volumes(const StorageAccess& access);

// Build, mark the startup disk, assess the containing disks, sort.
std::vector<ListedVolume> assess_source_volumes(const StorageAccess& access,
                                                const std::vector<WindowsVolumeRecord>& volumes,
                                                const std::vector<WindowsDeviceRecord>& devices);

std::optional<ListedVolume> build_source_volume(const StorageAccess& access, const WindowsVolumeRecord& record);
void mark_startup_disk_volumes(std::vector<ListedVolume>& volumes);
void assess_containing_devices(const StorageAccess& access, std::vector<ListedVolume>& volumes,
                               const std::vector<WindowsDeviceRecord>& devices);

bool filesystem_exposes_free_space(const std::optional<std::string>& filesystem);

// The page form: the token of the run, then the elevation requirement.
SourceVolume present_source_volume(const ListedVolume& volume, const SelectionKey& key, platform::Env& env);
SelectionTokenInputs volume_token_inputs(const ListedVolume& volume);

// `elevated` is asked only when the listed canReadRawDevice is true.
SourceVolume apply_elevation_requirement(SourceVolume item, platform::Env& env);

// Whether the absolute `path` lies at or below the absolute `mount_path`,
// compared by whole components ("/media/usb" does not hold "/media/usb2").
bool mount_path_holds(std::string_view mount_path, std::string_view path);

// The volume whose mount path holds `canonical_folder` by whole components,
// the deepest one (the later on a tie); none when no mount path holds it.
const ListedVolume* select_deepest_mount_volume(const std::vector<ListedVolume>& volumes,
                                                std::string_view canonical_folder);

// The raw-read probe: open the node read-only and close it at once.
Result<void, platform::IoError> probe_raw_read(platform::Env& env, const std::string& device_path);

}  // namespace holven::storage
