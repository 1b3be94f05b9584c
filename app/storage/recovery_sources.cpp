/*
 * Turns one inventory snapshot into the listed disks, and a listed disk into its page form.
 * collect_recovery_sources loads the inventory, has the volumes assessed first because each disk
 * picks its own out of that list, then builds and sorts the entries. build_recovery_sources fills
 * an entry from top to bottom, and later fields read earlier ones, so the order of its steps
 * matters. The present functions work from a finished ListedDisk alone and add selection tokens
 * made with the caller's key. Nothing is kept between calls, and a failed inventory load is the
 * only error returned.
 */
#include "app/storage/recovery_sources.h"

#include <algorithm>

#include "src/core/white_space.h"
#include "src/items/enumerations.h"

namespace holven::storage {
namespace {

constexpr std::string_view kEncryptedDisk =
    "This disk contains BitLocker-encrypted storage. Whole-device carving would read encrypted physical blocks, so "
    "use an unlocked logical volume for file carving; read-only partition analysis remains available";
constexpr std::string_view kNoEncryptedVolumes = "Windows reports no BitLocker-encrypted volumes on this disk";
constexpr std::string_view kEncryptionUnknown =
    "Windows could not determine whether this disk contains encrypted volumes. Read-only partition analysis "
    "remains available; when no logical partition is visible, an explicit-consent whole-media signature scan can "
    "still be attempted";
constexpr std::string_view kStartupDismount =
    "This device contains the live Windows startup volume. It cannot be quiesced while Windows is running; scan it "
    "from another computer or an offline startup environment for the safest recovery";
constexpr std::string_view kMountedDismount =
    "Mounted volumes on this device will be temporarily dismounted during recovery and restored afterward. Save "
    "recovered files to a different physical device";
constexpr std::string_view kPartitionsDismount =
    "This device has partitions, but none is mounted. No filesystem needs to be disconnected; save recovered files "
    "to a different physical device";
constexpr std::string_view kNothingDismount =
    "No mounted filesystem needs to be disconnected. Keep this source attached and save recovered files to a "
    "different physical device";

// Returns the text untrimmed, or nothing when it is blank, so the page gets an absent field rather
// than an empty line.
std::optional<std::string> unless_blank(const std::string& text) {
  if (is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace

// Goes from the kind to its page word and from that word back to the page's enumeration. A word
// missing from the table ends as Unsupported, never as a usable state.
SourceAvailability page_availability(DeviceAvailabilityKind kind) {
  auto value = from_word<SourceAvailability>(kSourceAvailabilityWords, page_word(kind));
  return value.value_or(SourceAvailability::Unsupported);
}

std::vector<ListedDisk> build_recovery_sources(const StorageAccess& access,
                                               const std::vector<WindowsDeviceRecord>& devices,
                                               const std::vector<ListedVolume>& volumes) {
  std::vector<ListedDisk> out;
  out.reserve(devices.size());
  for (const WindowsDeviceRecord& d : devices) {
    ListedDisk e;
    // Set first: the id is derived from it, and volumes are matched against it further down.
    e.backing_device_id = device_key(d.disk_number);
    e.id = physical_attachment_id(kPlatformWord, e.backing_device_id);
    e.raw_device_path = "\\\\.\\PhysicalDrive" + std::to_string(d.disk_number);
    e.disk_number = std::to_string(d.disk_number);
    e.platform = d.platform;

    MediaClass media = classify_media_type(d.bus_type, d.media_type);
    e.removable = media.removable;
    e.internal = media.internal;
    e.solid_state = media.solid_state;
    // The removable flag is an input here, so the media class must be known first. The result can
    // be absent; the volume matching below allows for that.
    e.media_identity = physical_media_identity(d.size_bytes, d.unique_id, d.serial_number, media.removable);
    e.capacity_bytes = e.media_capacity_bytes = d.size_bytes;

    DeviceAvailability availability = assess_device_availability(d, e.media_identity);
    e.availability = availability.kind;
    e.availability_detail = std::string(availability.detail);
    e.ready_ignoring_health = device_ready_ignoring_health(d, e.media_identity);
    // A disk that is not Ready but passes device_ready_ignoring_health stays usable for recovery,
    // while analysis_supported on the next line accepts Ready alone.
    e.usable_for_recovery = availability.kind == DeviceAvailabilityKind::Ready || e.ready_ignoring_health;
    e.analysis_supported = availability.kind == DeviceAvailabilityKind::Ready;
    e.failing_media = media_health_failing(d);
    e.read_only = d.is_read_only;

    // The record's flag has three states. Unset means unknown, and so does an unfinished lock
    // inventory, even when the flag itself has a value.
    e.encryption_inventory_complete = d.lock_inventory_complete && d.contains_encrypted_volume.has_value();
    // An unset flag also gives false here, so false means "no encryption" only together with
    // encryption_inventory_complete.
    e.contains_encrypted_volume = d.contains_encrypted_volume == true;
    if (!e.encryption_inventory_complete) {
      e.encryption_detail = std::string(kEncryptionUnknown);
    } else {
      e.encryption_detail = std::string(e.contains_encrypted_volume ? kEncryptedDisk : kNoEncryptedVolumes);
    }
    // Carving needs proof that nothing is encrypted, not just the lack of a finding: unknown
    // encryption blocks it as surely as a known encrypted volume.
    e.whole_device_carve_supported =
        e.ready_ignoring_health && e.encryption_inventory_complete && !e.contains_encrypted_volume;

    // The && keeps the probe away from a disk that is not ready. Such a disk ends with both this
    // flag and requires_elevation false.
    e.can_read_raw_device = e.ready_ignoring_health && probe_raw_read(*access.env, d.platform.device_path).ok();
    e.requires_elevation = e.ready_ignoring_health && !e.can_read_raw_device;
    if (e.whole_device_carve_supported) {
      e.permission_detail = std::string(e.can_read_raw_device ? kRawReadyText : kRawApprovalText);
    } else {
      // For a usable disk the encryption text explains why it can't be carved whole; for an
      // unusable one the availability text is the reason.
      e.permission_detail = e.usable_for_recovery ? e.encryption_detail : e.availability_detail;
    }

    e.volumes.reserve(4);
    for (const ListedVolume& v : volumes) {
      if (v.backing_device_id != e.backing_device_id) continue;
      // With a known media identity, a volume that carries another one is left out even if the
      // disk number matches. Without one, the disk number alone decides.
      if (e.media_identity && v.media_identity != e.media_identity) continue;
      e.volumes.push_back(v);
    }
    // Runs after the volumes are copied, since a single system volume is enough to mark the disk
    // when the record's own flags do not.
    e.system_disk = d.is_boot || d.is_system ||
                    std::any_of(e.volumes.begin(), e.volumes.end(),
                                [](const ListedVolume& v) { return v.page.system_volume; });

    e.mount_paths = d.mount_roots;
    // Sorting brings equal paths together for the dedup below. mount_points is copied only after
    // both steps, so the two lists match.
    std::stable_sort(e.mount_paths.begin(), e.mount_paths.end(),
                     [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    dedup_sorted_paths(e.mount_paths);
    e.mount_points = e.mount_paths;
    // The startup case comes first because such a disk normally has mount points too and would
    // otherwise be told that it can be dismounted.
    if (e.system_disk) {
      e.dismount_detail = std::string(kStartupDismount);
    } else if (!e.mount_points.empty()) {
      e.dismount_detail = std::string(kMountedDismount);
    } else if (d.has_partitions) {
      e.dismount_detail = std::string(kPartitionsDismount);
    } else {
      e.dismount_detail = std::string(kNothingDismount);
    }
    std::string_view name = trim_white_space(d.friendly_name);
    e.label = name.empty() ? std::string("Physical disk") : std::string(name);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ListedDisk>, StorageError> collect_recovery_sources(const StorageAccess& access) {
  auto inventory = access.load_inventory();
  if (!inventory.ok()) return Err(StorageError::general(inventory.error()));
  std::vector<ListedVolume> volumes =
      assess_source_volumes(access, inventory.value().volumes, inventory.value().devices);
  std::vector<ListedDisk> disks = build_recovery_sources(access, inventory.value().devices, volumes);
  // Removable is compared before usable, so an unusable removable disk still precedes a usable
  // fixed one. Entries equal in all three keys keep the inventory's order.
  std::stable_sort(disks.begin(), disks.end(), [](const ListedDisk& a, const ListedDisk& b) {
    if (a.removable != b.removable) return a.removable;
    if (a.usable_for_recovery != b.usable_for_recovery) return a.usable_for_recovery;
    return a.label < b.label;
  });
  return disks;
}

// The empty fifth input is the place where a nested volume's token carries its volume_uuid.
SelectionTokenInputs disk_token_inputs(const ListedDisk& disk) {
  return SelectionTokenInputs{SourceKind::PhysicalDevice, disk.id,      disk.backing_device_id,
                              disk.media_identity,        std::nullopt, disk.media_capacity_bytes};
}

// Works on a copy, so the listed volume stays as it was. The token binds the volume to the disk it
// is shown under: the device id and media identity come from the disk, the id, UUID and capacity
// from the volume.
SourceVolume present_nested_volume(const ListedVolume& volume, const ListedDisk& disk, const SelectionKey& key,
                                   platform::Env& env) {
  SourceVolume item = volume.page;
  item.selection_token = derive_selection_token(
      key, SelectionTokenInputs{SourceKind::LogicalVolume, volume.page.id, disk.backing_device_id,
                                disk.media_identity, volume.volume_uuid, volume.page.capacity_bytes});
  return apply_elevation_requirement(std::move(item), env);
}

RecoverySource present_recovery_source(const ListedDisk& disk, const SelectionKey& key, platform::Env& env) {
  RecoverySource r;
  r.id = disk.id;
  r.selection_token = derive_selection_token(key, disk_token_inputs(disk));
  r.label = disk.label;
  r.capacity_bytes = disk.capacity_bytes;
  r.removable = disk.removable;
  r.internal = disk.internal;
  r.solid_state = disk.solid_state;
  r.system_disk = disk.system_disk;
  r.read_only = disk.read_only;
  r.contains_encrypted_volume = disk.contains_encrypted_volume;
  r.encryption_inventory_complete = disk.encryption_inventory_complete;
  r.encryption_detail = unless_blank(disk.encryption_detail);
  r.failing_media = disk.failing_media;
  r.acquisition_supported = disk.ready_ignoring_health && !disk.system_disk;
  // Covers only the undecided case: the inventory is incomplete and no encrypted volume has been
  // found so far. A complete inventory gives false here, whatever it found.
  r.unknown_encryption_carve_eligible =
      disk.ready_ignoring_health && !disk.encryption_inventory_complete && !disk.contains_encrypted_volume;
  r.availability = page_availability(disk.availability);
  r.availability_detail = unless_blank(disk.availability_detail);
  r.analysis_supported = disk.analysis_supported;
  // The page form reports both as false whatever the listed disk holds; the permission text below
  // speaks of imaging instead.
  r.whole_device_carve_supported = false;
  r.can_read_raw_device = false;
  // Worked out anew rather than copied from the disk, whose own flag depends on the raw read
  // probe. A system disk counts only when Ready, any other whenever it is usable.
  r.requires_elevation =
      disk.system_disk ? disk.availability == DeviceAvailabilityKind::Ready : disk.usable_for_recovery;
  // Tested before usability, because a system disk can be usable as well and must still get the
  // refusal.
  if (disk.system_disk) {
    r.permission_detail = std::string(kStartupImageRefusal);
  } else if (disk.usable_for_recovery) {
    r.permission_detail = std::string(kImageApprovalText);
  } else {
    r.permission_detail = unless_blank(disk.permission_detail);
  }
  r.mount_points = disk.mount_points;
  r.volumes.reserve(disk.volumes.size());
  for (const ListedVolume& v : disk.volumes) r.volumes.push_back(present_nested_volume(v, disk, key, env));
  return r;
}

}  // namespace holven::storage
