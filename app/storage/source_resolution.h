// Finding a listed live source again, and asking whether it is still there.
//
//   - lookups by opaque id and of the page's source reference: each lists
//     afresh; nothing here keeps state;
//   - the volume that holds a folder: the canonical folder is compared with
//     each volume's Linux mount path by whole components, the deepest mount
//     wins (the later one on a tie), and a volume holds the folder only when
//     no mount point of the mount table lies strictly between them, so "/"
//     never claims a folder on tmpfs, NFS or FUSE;
//   - presence probes, which open nothing and need no read rights: a
//     device's length from sysfs, and for a volume the file system mounted
//     now at its mount path; what they cannot decide is Unknown;
//   - the raw-read access checks made once before raw work;
//   - the lookups of a finished analysis's medium and of a paused
//     acquisition's source by their durable identities, refusing ambiguity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/storage/recovery_sources.h"
#include "app/storage/source_ref.h"
#include "app/storage/source_volumes.h"

namespace holven::storage {

inline constexpr std::string_view kUnsupportedFolder =
    "The selected folder is not on a local Windows volume that supports deleted-file scanning";

// One listed source found again: a volume or a disk, as listed.
struct ResolvedSource {
  std::variant<ListedVolume, ListedDisk> value;

  const std::string& id() const;
  const ListedVolume* volume() const { return std::get_if<ListedVolume>(&value); }
  const ListedDisk* disk() const { return std::get_if<ListedDisk>(&value); }
  SelectionTokenInputs token_inputs() const;

  bool operator==(const ResolvedSource&) const = default;
};

enum class SourcePresence : std::uint8_t { Unchanged = 0, ChangedOrGone = 1, Unknown = 2 };

struct FolderResolution {
  ListedVolume volume;
  std::string canonical_path;
};

Result<ListedVolume, StorageError> find_source_volume_by_id(const StorageAccess& access, std::string_view id);
Result<ListedDisk, StorageError> find_recovery_source_by_id(const StorageAccess& access, std::string_view id);
Result<ResolvedSource, std::string> lookup_source_volume(const StorageAccess& access, std::string_view id);
Result<ResolvedSource, std::string> lookup_recovery_source(const StorageAccess& access, std::string_view id);
// Volumes and disks only; the reference's token is the caller's to verify.
Result<ResolvedSource, std::string> resolve_live_storage_source(const StorageAccess& access,
                                                                const records::RecoverySourceRef& source);

Result<FolderResolution, StorageError> resolve_folder_volume(const StorageAccess& access, std::string_view path);
Result<FolderResolution, StorageError> find_folder_volume(const StorageAccess& access,
                                                          const std::string& canonical_path);
Result<void, StorageError> check_folder_volume_binding(const std::optional<std::string>& expected_id,
                                                       std::string_view current_id);

// `device_path` is a Linux node ("/dev/sdb"); its length is read from
// <sysfs_block_dir>/<name>/size.
SourcePresence probe_raw_device_capacity(const StorageAccess& access, std::string_view device_path,
                                         std::optional<std::uint64_t> expected_capacity);
SourcePresence probe_logical_volume_identity(const StorageAccess& access, const ListedVolume& volume);
SourcePresence probe_source_presence(const StorageAccess& access, const ResolvedSource& source);

Result<void, StorageError> check_volume_raw_read_access(const StorageAccess& access, const ListedVolume& volume);
Result<void, StorageError> check_device_raw_read_access(const StorageAccess& access, const ListedDisk& disk);

enum class AnalysisSourceKind : std::uint8_t { PhysicalDevice, LogicalVolume };
Result<ResolvedSource, std::string> resolve_analysis_source(const StorageAccess& access, AnalysisSourceKind kind,
                                                            std::string_view media_identity,
                                                            std::uint64_t media_capacity);
// `source_capacity` is the length the paused image covers: a disk's size, or
// a volume's device length (never its file system's capacity).
Result<ResolvedSource, std::string> resolve_paused_acquisition_source(const StorageAccess& access,
                                                                      std::string_view scope,
                                                                      std::string_view media_identity,
                                                                      std::uint64_t media_capacity,
                                                                      std::uint64_t source_capacity,
                                                                      const std::optional<std::string>& volume_uuid);

}  // namespace holven::storage
