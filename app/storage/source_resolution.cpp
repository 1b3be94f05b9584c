/*
 * Finds a storage source again from an id, a folder path or the recorded identity of earlier work,
 * and tests whether it is still present and readable. Lookups list the machine through
 * collect_source_volumes or collect_recovery_sources and pick the entry that fits. Presence probes
 * take a source already found and compare its recorded length, and for a volume its UUID, with
 * what the system reports now. Errors travel as StorageError where the kind matters and as plain
 * text elsewhere.
 */
#include "app/storage/source_resolution.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "app/storage/linux_inventory.h"
#include "app/storage/mountinfo.h"
#include "app/storage/sysfs_block.h"
#include "platform/sysfs.h"
#include "platform/command_runner.h"

namespace holven::storage {
namespace {

constexpr std::chrono::milliseconds kFileSystemProbeDeadline{10'000};

constexpr std::string_view kInvalidVolumeId = "The recovery volume identifier is invalid";
constexpr std::string_view kVolumeGone = "That recovery volume is no longer mounted. Refresh the drive list and try again";
constexpr std::string_view kInvalidDeviceId = "The physical-device identifier is invalid";
constexpr std::string_view kDeviceGone =
    "That physical device is no longer available. Refresh the device list and try again";
constexpr std::string_view kNotLiveSource = "The selected source is not a live storage device";
constexpr std::string_view kRelativePath = "The selected source path must be absolute";
constexpr std::string_view kUnreadablePath = "The selected source is unavailable or unreadable: ";
constexpr std::string_view kNotAFolder = "Select a mounted folder to resolve its recovery volume";
constexpr std::string_view kFolderMoved = "The selected folder now maps to a different volume. Reselect it before scanning";
constexpr std::string_view kAnalysisDiskGone = "The physical medium from this analysis is not connected";
constexpr std::string_view kAnalysisVolumeGone =
    "The physical medium from this analysis is not connected or has no visible logical volume";
constexpr std::string_view kAnalysisDuplicate =
    "More than one connected device matches this analysis; disconnect duplicates and refresh";
constexpr std::string_view kPausedNoUuid = "The paused logical-volume acquisition has no durable volume UUID";
constexpr std::string_view kPausedBadScope = "The paused acquisition has an invalid source scope binding";
constexpr std::string_view kPausedGone = "The exact medium and volume for this paused acquisition are not connected";
constexpr std::string_view kPausedDuplicate =
    "More than one connected source matches this paused acquisition; disconnect duplicates and refresh";

bool same_mount_path(std::string_view a, std::string_view b) { return mount_path_holds(a, b) && mount_path_holds(b, a); }

bool permission_refused(const platform::IoError& error) {
  return error.os_code == EACCES || error.os_code == EPERM || error.kind == platform::IoErrorKind::PermissionDenied;
}

bool gone_errno(int code) { return code == ENOENT || code == ENODEV || code == ENXIO; }

// Reads a sysfs number with its final newline: "2048\n" gives 2048. Empty text, a sign or any
// other non-digit gives nothing, so a bad reading differs from a real 0.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The volume UUID of the file system mounted by `mount`, on the block
// device of its major:minor (for btrfs, the device its source names),
// derived as the inventory producer derives it; none when it cannot be told.
std::optional<std::string> mounted_volume_uuid(const StorageAccess& access, const MountEntry& mount) {
  auto devices = read_block_devices(*access.env, access.sysfs_block_dir);
  if (!devices.ok()) return std::nullopt;
  LinuxStorageFacts sources;
  // Such a mount is matched by device name. Its source may be a symbolic link, such as one under
  // /dev/mapper, so the canonical path supplies the kernel name.
  if (mounted_by_source(mount)) {
    if (auto resolved = access.env->canonical_path(mount.source); resolved.ok()) {
      sources.mount_sources[mount.source] = platform::file_name(resolved.value());
    }
  }
  const std::string source_name = mount_source_device(sources, mount);
  const BlockDevice* found = nullptr;
  for (const BlockDevice& d : devices.value()) {
    // Major and minor numbers identify an ordinary mount's device, but btrfs reports an anonymous
    // number that belongs to no block device, so there the name decides.
    if (mounted_by_source(mount) ? d.name == source_name : (d.major == mount.major && d.minor == mount.minor)) {
      found = &d;
    }
  }
  if (found == nullptr) return std::nullopt;
  std::optional<std::string> blkid = platform::system_tool("blkid");
  if (!blkid) return std::nullopt;
  // The -p option makes blkid probe the device itself and not its cache, which could still hold
  // the UUID from before a reformat.
  platform::CommandOutcome outcome =
      platform::run_command({*blkid, {"-p", "-o", "export", "/dev/" + found->name}}, kFileSystemProbeDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  if (exited == nullptr || exited->exit_code != 0) return std::nullopt;
  ProbedFileSystem fs = parse_blkid_export(exited->standard_output);
  return volume_uuid_from_ids(fs.uuid, fs.part_uuid);
}

// The raw-read access check: a refused permission needs elevation; any
// other failure is named with the system's text.
Result<void, StorageError> open_for_raw_work(const StorageAccess& access, const std::string& device_path,
                                             std::string denied, std::string failed_prefix) {
  // The open is a trial: no handle reaches the caller, who must open the device again for the work
  // itself.
  auto opened = probe_raw_read(*access.env, device_path);
  if (opened.ok()) return {};
  if (permission_refused(opened.error())) return Err(StorageError{std::move(denied), StorageErrorKind::NeedsElevation});
  return Err(StorageError::general(std::move(failed_prefix) + platform::os_error_text(opened.error())));
}

}  // namespace

const std::string& ResolvedSource::id() const {
  if (const ListedVolume* v = volume()) return v->page.id;
  return std::get<ListedDisk>(value).id;
}

SelectionTokenInputs ResolvedSource::token_inputs() const {
  if (const ListedVolume* v = volume()) return volume_token_inputs(*v);
  return disk_token_inputs(std::get<ListedDisk>(value));
}

// The shape check comes before the listing, so a malformed id costs no device scan. A failed or
// empty listing returns its own error; kVolumeGone therefore means that volumes were listed and
// none had this id.
Result<ListedVolume, StorageError> find_source_volume_by_id(const StorageAccess& access, std::string_view id) {
  if (!is_opaque_source_id(id)) return Err(StorageError::general(std::string(kInvalidVolumeId)));
  HOLVEN_TRY_ASSIGN(std::vector<ListedVolume> volumes, collect_source_volumes(access));
  for (ListedVolume& v : volumes) {
    if (v.page.id == id) return std::move(v);
  }
  return Err(StorageError::general(std::string(kVolumeGone)));
}

Result<ListedDisk, StorageError> find_recovery_source_by_id(const StorageAccess& access, std::string_view id) {
  if (!is_opaque_source_id(id)) return Err(StorageError::general(std::string(kInvalidDeviceId)));
  HOLVEN_TRY_ASSIGN(std::vector<ListedDisk> disks, collect_recovery_sources(access));
  for (ListedDisk& d : disks) {
    if (d.id == id) return std::move(d);
  }
  return Err(StorageError::general(std::string(kDeviceGone)));
}

// Keeps only the error's text. A caller that must react to StorageErrorKind needs
// find_source_volume_by_id instead.
Result<ResolvedSource, std::string> lookup_source_volume(const StorageAccess& access, std::string_view id) {
  auto found = find_source_volume_by_id(access, id);
  if (!found.ok()) return Err(found.error().text());
  return ResolvedSource{std::move(found).value()};
}

Result<ResolvedSource, std::string> lookup_recovery_source(const StorageAccess& access, std::string_view id) {
  auto found = find_recovery_source_by_id(access, id);
  if (!found.ok()) return Err(found.error().text());
  return ResolvedSource{std::move(found).value()};
}

Result<ResolvedSource, std::string> resolve_live_storage_source(const StorageAccess& access,
                                                                const records::RecoverySourceRef& source) {
  using Ref = records::RecoverySourceRef;
  if (const auto* v = std::get_if<Ref::LogicalVolume>(&source.value)) return lookup_source_volume(access, v->volume_id);
  if (const auto* d = std::get_if<Ref::PhysicalDevice>(&source.value)) {
    return lookup_recovery_source(access, d->device_id);
  }
  return Err(std::string(kNotLiveSource));
}

// Settles the path before find_folder_volume compares it: links are resolved first, since a link
// in one volume can lead into another and the text alone would then name the wrong one.
Result<FolderResolution, StorageError> resolve_folder_volume(const StorageAccess& access, std::string_view path) {
  if (path.empty() || path[0] != '/') return Err(StorageError::general(std::string(kRelativePath)));
  auto canonical = access.env->canonical_path(std::string(path));
  if (!canonical.ok()) {
    return Err(StorageError::general(std::string(kUnreadablePath) + platform::os_error_text(canonical.error())));
  }
  auto info = access.env->stat_no_follow(canonical.value());
  if (!info.ok() || !info.value().is_directory()) return Err(StorageError::general(std::string(kNotAFolder)));
  return find_folder_volume(access, canonical.value());
}

// Expects a path that is already canonical. The deepest listed volume is only a candidate, because
// a file system outside the list may cover the folder; the mount table has to confirm it.
Result<FolderResolution, StorageError> find_folder_volume(const StorageAccess& access,
                                                          const std::string& canonical_path) {
  HOLVEN_TRY_ASSIGN(std::vector<ListedVolume> volumes, collect_source_volumes(access));
  const StorageError unsupported{std::string(kUnsupportedFolder), StorageErrorKind::UnsupportedVolume};
  const ListedVolume* found = select_deepest_mount_volume(volumes, canonical_path);
  if (found == nullptr) return Err(unsupported);
  // A file system mounted below the volume's root and at or above the folder
  // holds the folder instead: the volume does not.
  auto table = read_small_file(*access.env, access.mountinfo_path);
  if (!table.ok()) return Err(unsupported);
  const std::string& root = found->platform.mount_path;
  for (const MountEntry& m : parse_mountinfo(table.value())) {
    // With root /mnt/usb and folder /mnt/usb/net/a, the entry /mnt/usb is skipped as the volume's
    // own, while /mnt/usb/net passes all three tests and refuses the folder. An entry
    // /mnt/usb/other fails the last test and changes nothing.
    if (mount_path_holds(root, m.mount_point) && !same_mount_path(root, m.mount_point) &&
        mount_path_holds(m.mount_point, canonical_path)) {
      return Err(unsupported);
    }
  }
  return FolderResolution{*found, canonical_path};
}

// No expected id means there is no earlier choice to keep. A malformed one gets the same answer as
// a different volume.
Result<void, StorageError> check_folder_volume_binding(const std::optional<std::string>& expected_id,
                                                       std::string_view current_id) {
  if (!expected_id) return {};
  if (!is_opaque_source_id(*expected_id) || *expected_id != current_id) {
    return Err(StorageError::general(std::string(kFolderMoved)));
  }
  return {};
}

// Looks up only the last path component in sysfs, so "/dev/sdb" and "sdb" read the same size.
// ChangedOrGone needs proof, either a missing entry or a different length; a doubtful reading
// gives Unknown.
SourcePresence probe_raw_device_capacity(const StorageAccess& access, std::string_view device_path,
                                         std::optional<std::uint64_t> expected_capacity) {
  if (device_path.find('\0') != std::string_view::npos) return SourcePresence::Unknown;
  std::string name = platform::file_name(std::string(device_path));
  if (name.empty() || name == "." || name == "..") return SourcePresence::Unknown;
  auto text = platform::read_sysfs_attribute(*access.env, platform::join_path(access.sysfs_block_dir, name), "size");
  if (!text.ok()) return gone_errno(text.error().os_code) ? SourcePresence::ChangedOrGone : SourcePresence::Unknown;
  std::optional<std::uint64_t> sectors = parse_decimal(text.value());
  // The kernel counts size in units of 512 bytes whatever the device's block size: 1953525168
  // units are 1000204886016 bytes. The limit keeps that product within 64 bits.
  if (!sectors || *sectors > UINT64_MAX / 512) return SourcePresence::Unknown;
  // Placed after the read, so a vanished device is still reported as gone when no capacity was
  // recorded. An absent or zero capacity gives nothing to compare with.
  if (expected_capacity.value_or(0) == 0) return SourcePresence::Unknown;
  // A detached loop device keeps its node and reads 0.
  return *sectors * 512 == *expected_capacity ? SourcePresence::Unchanged : SourcePresence::ChangedOrGone;
}

// A length that changed or cannot be read settles the answer without running blkid. Equal length
// alone proves little, as a reformatted partition keeps its size, so Unchanged also needs the same
// UUID.
SourcePresence probe_logical_volume_identity(const StorageAccess& access, const ListedVolume& volume) {
  // The device's own length, never the file system's capacity: the two differ
  // on every volume.
  SourcePresence length = probe_raw_device_capacity(access, volume.platform.device_path, volume.platform.device_bytes);
  if (length != SourcePresence::Unchanged) return length;
  if (!volume.volume_uuid || !volume.page.mount_point || volume.platform.mount_path.empty()) {
    return SourcePresence::Unknown;
  }
  auto table = read_small_file(*access.env, access.mountinfo_path);
  if (!table.ok()) return SourcePresence::Unknown;
  // A later mount on the same point hides the earlier one, so the last match is taken as the file
  // system visible now. No match gives Unknown and not ChangedOrGone: an unmounted volume may
  // still be attached.
  std::optional<MountEntry> topmost;
  for (MountEntry& m : parse_mountinfo(table.value())) {
    if (m.mount_point == volume.platform.mount_path) topmost = std::move(m);
  }
  if (!topmost) return SourcePresence::Unknown;
  std::optional<std::string> uuid = mounted_volume_uuid(access, *topmost);
  if (!uuid) return SourcePresence::Unknown;
  return *uuid == *volume.volume_uuid ? SourcePresence::Unchanged : SourcePresence::ChangedOrGone;
}

SourcePresence probe_source_presence(const StorageAccess& access, const ResolvedSource& source) {
  if (const ListedVolume* v = source.volume()) return probe_logical_volume_identity(access, *v);
  const ListedDisk& disk = std::get<ListedDisk>(source.value);
  // Without an identity from the listing, an equal size would not show that the same medium is
  // still attached, so the size is not even read.
  if (!disk.media_identity) return SourcePresence::Unknown;
  return probe_raw_device_capacity(access, disk.platform.device_path, disk.media_capacity_bytes);
}

// The flag must come from the ListedVolume: apply_elevation_requirement clears it in the copy made
// for display, and that copy would fail here before any open.
Result<void, StorageError> check_volume_raw_read_access(const StorageAccess& access, const ListedVolume& volume) {
  const std::string& label = volume.page.label;
  if (!volume.page.raw_scan_supported) {
    return Err(StorageError::general("Raw deleted-file scanning is unavailable for " + label));
  }
  return open_for_raw_work(access, volume.platform.device_path,
                           "Windows denied read-only access to deleted sectors from " + label +
                               ". Retry the recovery operation and approve the UAC prompt",
                           "Could not open " + label + " for read-only recovery: ");
}

Result<void, StorageError> check_device_raw_read_access(const StorageAccess& access, const ListedDisk& disk) {
  const std::string& label = disk.label;
  if (!disk.usable_for_recovery || !(disk.whole_device_carve_supported || disk.analysis_supported)) {
    return Err(StorageError::general(label + " is unavailable for physical-device recovery: " + disk.availability_detail));
  }
  return open_for_raw_work(access, disk.platform.device_path,
                           "Windows denied read-only access to " + label +
                               ". Retry the recovery operation and approve the UAC prompt",
                           "Could not open " + label + " for read-only physical-device recovery: ");
}

// Searches by identity and capacity, not by the ids that depend on the attachment. An entry
// without a media identity cannot match, because an empty optional differs from any value.
Result<ResolvedSource, std::string> resolve_analysis_source(const StorageAccess& access, AnalysisSourceKind kind,
                                                            std::string_view media_identity,
                                                            std::uint64_t media_capacity) {
  if (kind == AnalysisSourceKind::PhysicalDevice) {
    auto disks = collect_recovery_sources(access);
    if (!disks.ok()) return Err(disks.error().text());
    std::vector<ListedDisk> matches;
    for (ListedDisk& d : disks.value()) {
      if (d.media_identity == media_identity && d.media_capacity_bytes == media_capacity) matches.push_back(std::move(d));
    }
    if (matches.empty()) return Err(std::string(kAnalysisDiskGone));
    if (matches.size() > 1) return Err(std::string(kAnalysisDuplicate));
    return ResolvedSource{std::move(matches.front())};
  }
  auto volumes = collect_source_volumes(access);
  if (!volumes.ok()) return Err(volumes.error().text());
  std::vector<ListedVolume> matches;
  for (ListedVolume& v : volumes.value()) {
    if (v.media_identity == media_identity && v.media_capacity_bytes == media_capacity) matches.push_back(std::move(v));
  }
  // Several matches on one disk are allowed, and this order makes the choice repeatable: the
  // smallest page id on that disk wins, whatever order the inventory had.
  std::sort(matches.begin(), matches.end(), [](const ListedVolume& a, const ListedVolume& b) {
    if (a.backing_device_id != b.backing_device_id) return a.backing_device_id < b.backing_device_id;
    return a.page.id < b.page.id;
  });
  // Ambiguity is counted in disks and not in volumes. Two matches on one disk leave one entry and
  // the first is returned; one match on each of two disks leaves two entries and fails.
  std::set<std::string> disks;
  for (const ListedVolume& v : matches) disks.insert(v.backing_device_id);
  if (matches.empty()) return Err(std::string(kAnalysisVolumeGone));
  if (disks.size() > 1) return Err(std::string(kAnalysisDuplicate));
  return ResolvedSource{std::move(matches.front())};
}

// Asks for more than the analysis lookup: the recorded length must fit as well, and for a volume
// the UUID, because resuming on another source would mix two sources in one image.
Result<ResolvedSource, std::string> resolve_paused_acquisition_source(const StorageAccess& access,
                                                                      std::string_view scope,
                                                                      std::string_view media_identity,
                                                                      std::uint64_t media_capacity,
                                                                      std::uint64_t source_capacity,
                                                                      const std::optional<std::string>& volume_uuid) {
  std::vector<ResolvedSource> matches;
  // A volume was imaged at its device's length, which is what its paused
  // acquisition recorded; the file system's capacity is smaller.
  if (scope == "logical_volume") {
    if (!volume_uuid) return Err(std::string(kPausedNoUuid));
    auto volumes = collect_source_volumes(access);
    if (!volumes.ok()) return Err(volumes.error().text());
    for (ListedVolume& v : volumes.value()) {
      // Partitions of one disk share the media identity and capacity, so the UUID and the device's
      // length single out the one that was being imaged.
      if (v.media_identity == media_identity && v.media_capacity_bytes == media_capacity &&
          v.volume_uuid == *volume_uuid && v.platform.device_bytes == source_capacity) {
        matches.push_back(ResolvedSource{std::move(v)});
      }
    }
  } else if (scope == "physical_device" && !volume_uuid) {
    auto disks = collect_recovery_sources(access);
    if (!disks.ok()) return Err(disks.error().text());
    for (ListedDisk& d : disks.value()) {
      // The last comparison does not involve the disk: a whole-disk image must cover the entire
      // medium. With a recorded medium of 1000 bytes and a source of 900, no disk matches and the
      // result is kPausedGone.
      if (d.media_identity == media_identity && d.media_capacity_bytes == media_capacity &&
          media_capacity == source_capacity) {
        matches.push_back(ResolvedSource{std::move(d)});
      }
    }
  } else {
    return Err(std::string(kPausedBadScope));
  }
  if (matches.empty()) return Err(std::string(kPausedGone));
  // Unlike in resolve_analysis_source, a second match fails even when both volumes are on one
  // disk, since either could be the one to resume.
  if (matches.size() > 1) return Err(std::string(kPausedDuplicate));
  return std::move(matches.front());
}

}  // namespace holven::storage
