/*
 * Turns one storage inventory into the list of volumes that recovery can offer, and prepares
 * entries for display. assess_source_volumes builds an entry from each usable volume record,
 * shares facts among the volumes of one disk, lets the containing disk's record confirm or
 * withdraw the offered work, and sorts last. Later passes overwrite flags and texts set by earlier
 * ones, so their order matters. present_source_volume narrows a copy to what the page may offer
 * and leaves the listed entry as the raw-read checks need it.
 */
#include "app/storage/source_volumes.h"

#include <algorithm>
#include <map>

#include "app/storage/classification.h"
#include "app/storage/storage_inventory.h"
#include "src/core/ascii.h"
#include "src/core/white_space.h"

namespace holven::storage {
namespace {

constexpr std::string_view kFreeSpaceScope =
    "Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a "
    "source hint because carved deleted files usually no longer retain a reliable folder path";
constexpr std::string_view kWholeVolumeScope =
    "This filesystem cannot expose only unallocated space to PhotoRec, so deep recovery scans the entire "
    "containing volume and may also rediscover files that still exist. The selected folder is only a source hint";
constexpr std::string_view kNoIdentityText =
    "Raw recovery is disabled because Windows could not establish a safe, stable single-media source identity";
constexpr std::string_view kPlainSafety =
    "The selected recovery workflow does not request source writes. Save working files and recovered files to a "
    "different physical drive";
constexpr std::string_view kSharesStartupDisk =
    "This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to "
    "that disk, so recoverable deleted blocks can change even though the selected recovery workflow does not "
    "request source writes. For the safest recovery, scan it from another computer or an offline startup "
    "environment";
constexpr std::string_view kOnStartupDisk =
    "This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to "
    "that disk, so recoverable deleted blocks can change even though normal file browsing remains available. For "
    "the safest recovery, scan it from another computer or an offline startup environment";
constexpr std::string_view kDiskNotInspected = "Windows could not authoritatively inspect the containing physical device";
constexpr std::string_view kMediaChanged = "The containing physical media changed while Windows inventory was being refreshed";
constexpr std::string_view kImageReady = "Ready to create a fault-tolerant resumable image before recovery";
constexpr std::string_view kImageFirstSuffix = " Holven will create a fault-tolerant resumable image before recovery.";
constexpr std::string_view kImageFirstScope =
    "Holven first creates a fault-tolerant resumable image on another physical drive, then scans that image "
    "without keeping recovery engines elevated";
constexpr std::string_view kDisabledPrefix =
    "Deep raw recovery is unavailable because the containing physical device is not a safe single-media source: ";
constexpr std::string_view kDisabledScope =
    "Existing files remain available through normal folder browsing, but deep deleted-file recovery is disabled "
    "for this physical-device state";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// Keeps a pointer to env, which must therefore outlive the access and its copies.
StorageAccess StorageAccess::process(platform::Env& env) {
  StorageAccess access;
  access.env = &env;
  access.load_inventory = [] { return load_storage_inventory(); };
  access.load_fresh_inventory = [] { return load_storage_inventory(InventoryListing::Fresh); };
  // A fixture inventory that describes made-up nodes names the folder of
  // their sizes, which the presence probes read, in a variable of its own:
  // fixtures of real loop devices keep the machine's sysfs.
  if (auto sys = env.environment_variable("HOLVEN_STORAGE_SYSFS_FIXTURE"); sys && !sys->empty()) {
    if (auto info = env.stat_no_follow(*sys); info.ok() && info.value().is_directory()) access.sysfs_block_dir = *sys;
  }
  return access;
}

// Works on its own copy, so only listings made through the returned access use the fresh loader.
// Without one, the present loader stays.
StorageAccess with_fresh_listings(StorageAccess access) {
  if (access.load_fresh_inventory) access.load_inventory = access.load_fresh_inventory;
  return access;
}

// Compares whole components: /mnt/usb holds itself and /mnt/usb/a but not /mnt/usb2, which a plain
// text prefix would accept. Empty and relative paths hold nothing and are held by nothing.
bool mount_path_holds(std::string_view mount_path, std::string_view path) {
  if (mount_path.empty() || path.empty() || mount_path[0] != '/' || path[0] != '/') return false;
  std::vector<std::string_view> outer = platform::path_components(mount_path);
  std::vector<std::string_view> inner = platform::path_components(path);
  // The size test must stay first, because this form of std::equal takes no end for inner and
  // would read past a shorter path.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

Result<void, platform::IoError> probe_raw_read(platform::Env& env, const std::string& device_path) {
  auto fd = env.open(device_path, platform::OpenOptions::read_only());
  if (!fd.ok()) return Err(fd.error());
  return {};
}

bool filesystem_exposes_free_space(const std::optional<std::string>& filesystem) {
  if (!filesystem) return false;
  std::string lowered = ascii_lower(*filesystem);
  std::string_view trimmed = trim_white_space(lowered);
  if (contains(lowered, "ntfs") || contains(lowered, "exfat")) return true;
  // These two are compared whole, since "fat" as a substring would accept any name with those
  // letters in it. The names below are searched inside the text, so "FAT32 (LBA)" still counts.
  if (trimmed == "vfat" || trimmed == "fat") return true;
  for (std::string_view w : {"fat12", "fat16", "fat32", "ms-dos", "ext2", "ext3", "ext4"}) {
    if (contains(lowered, w)) return true;
  }
  return false;
}

// Gives nothing for a record without a drive letter, which drops that volume from the list. Only
// the first character counts, so "e:" gives the root E:\. Support flags set here are provisional
// until assess_containing_devices has judged the disk.
std::optional<ListedVolume> build_source_volume(const StorageAccess& access, const WindowsVolumeRecord& record) {
  std::string_view letter_text = trim_white_space(record.drive_letter);
  if (letter_text.empty() || !is_ascii_letter(letter_text[0])) return std::nullopt;
  const std::string upper = ascii_upper(letter_text.substr(0, 1));
  const std::string lower = ascii_lower(upper);
  const std::string root = upper + ":\\";

  ListedVolume v;
  SourceVolume& p = v.page;
  v.volume_device_path = "\\\\.\\" + upper + ":";
  // The key joins disk number and letter, so the ids made from it name an attachment and not a
  // medium. The media identity and volume UUID below serve to recognise the source later.
  v.volume_key = volume_key(record.disk_number, lower);
  v.raw_device_path = "\\\\.\\PhysicalDrive" + std::to_string(record.disk_number);
  v.backing_device_id = device_key(record.disk_number);
  p.physical_device_id = physical_attachment_id(kPlatformWord, v.backing_device_id);
  p.id = logical_volume_attachment_id(kPlatformWord, v.volume_key);

  MediaClass media = classify_media_type(record.bus_type, record.media_type, record.drive_type);
  p.removable = media.removable;
  p.internal = media.internal;
  p.solid_state = media.solid_state;
  // The medium's capacity prefers the disk's size, while the page's capacity further down prefers
  // the volume's; each falls back on the other. It must be set before the identity, which takes it
  // as an input.
  v.media_capacity_bytes = record.disk_size_bytes ? record.disk_size_bytes : record.capacity_bytes;
  v.media_identity = physical_media_identity(v.media_capacity_bytes, record.disk_unique_id,
                                             record.disk_serial_number, media.removable);
  v.volume_uuid = parse_volume_guid(record.volume_uuid);

  p.label = is_blank(record.label) ? "Drive " + upper + ":" : record.label;
  if (!is_blank(record.file_system)) p.filesystem = record.file_system;
  p.capacity_bytes = record.capacity_bytes ? record.capacity_bytes : record.disk_size_bytes;

  bool probe_ok = probe_raw_read(*access.env, record.platform.device_path).ok();
  p.can_read_raw_device = probe_ok;
  // Each of these can veto raw work on its own, and a missing or zero capacity counts as a veto. A
  // failed open does not: it leaves support on and sets requires_elevation.
  bool raw_support = v.media_capacity_bytes.value_or(0) != 0 && v.media_identity.has_value() && !record.is_offline &&
                     !record.has_locked_volume &&
                     !classify_bus_topology(record.bus_type, record.is_clustered).has_value();
  p.raw_scan_supported = raw_support;
  p.acquisition_supported = raw_support;
  p.requires_elevation = raw_support && !probe_ok;
  p.permission_detail = std::string(!raw_support ? kNoIdentityText : probe_ok ? kRawReadyText : kRawApprovalText);

  p.deleted_space_scan_supported = filesystem_exposes_free_space(p.filesystem);
  p.scan_scope_description = std::string(p.deleted_space_scan_supported ? kFreeSpaceScope : kWholeVolumeScope);

  p.system_volume = record.is_boot || record.is_system;
  p.read_only = record.is_read_only;
  p.encrypted = record.encrypted;
  p.failing_media = false;
  v.device_encryption = std::nullopt;

  // TRIM can erase deleted blocks on solid-state media, so an internal one is Likely and a medium
  // known not to be solid-state is Unlikely. Removable solid-state media and unknown types stay
  // Unknown.
  if (!p.solid_state || (*p.solid_state && p.removable)) {
    p.trim_risk = TrimRisk::Unknown;
  } else {
    p.trim_risk = *p.solid_state ? TrimRisk::Likely : TrimRisk::Unlikely;
  }
  p.safety_detail = std::string(kPlainSafety);

  p.mount_point = root;
  p.mount_points = {root};
  v.mount_paths = {root};
  v.platform = record.platform;
  return v;
}

void mark_startup_disk_volumes(std::vector<ListedVolume>& volumes) {
  struct Group {
    std::vector<std::string> paths;
    std::vector<VolumePlatformNames> names;
    bool system = false;
  };
  std::map<std::string, Group> groups;
  for (const ListedVolume& v : volumes) {
    Group& g = groups[v.backing_device_id];
    g.paths.insert(g.paths.end(), v.mount_paths.begin(), v.mount_paths.end());
    g.names.push_back(v.platform);
    g.system = g.system || v.page.system_volume;
  }
  for (auto& [key, g] : groups) {
    std::stable_sort(g.names.begin(), g.names.end(), [](const VolumePlatformNames& a, const VolumePlatformNames& b) {
      return path_order_less(a.mount_path, b.mount_path);
    });
  }
  for (ListedVolume& v : volumes) {
    const Group& g = groups[v.backing_device_id];
    std::vector<std::string> paths = v.mount_paths;
    paths.insert(paths.end(), g.paths.begin(), g.paths.end());
    std::stable_sort(paths.begin(), paths.end(),
                     [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    dedup_sorted_paths(paths);
    v.mount_paths = paths;
    v.page.mount_points = paths;
    v.disk_volumes = g.names;
    if (g.system) {
      v.page.system_volume = true;
      v.page.safety_detail = std::string(kSharesStartupDisk);
    }
  }
}

// Leaves each volume in one of three states: kept as built, imaging only, or disabled with a
// reason. The disabled flag starts true, so a path that does not expressly clear it withdraws the
// offer.
void assess_containing_devices(const StorageAccess& access, std::vector<ListedVolume>& volumes,
                               const std::vector<WindowsDeviceRecord>& devices) {
  for (ListedVolume& v : volumes) {
    SourceVolume& p = v.page;
    const WindowsDeviceRecord* disk = nullptr;
    for (const WindowsDeviceRecord& d : devices) {
      if (device_key(d.disk_number) == v.backing_device_id) {
        disk = &d;
        break;
      }
    }
    std::string reason;
    bool disabled = true;
    if (disk == nullptr) {
      v.device_encryption = std::nullopt;
      p.failing_media = p.acquisition_supported = p.raw_scan_supported = p.deleted_space_scan_supported = false;
      reason = std::string(kDiskNotInspected);
    } else {
      v.disk_device_path = disk->platform.device_path;
      // Fills in an unset state only: a volume already known to be encrypted stays so, and an
      // unknown answer from the disk changes nothing.
      if (!p.encrypted && disk->contains_encrypted_volume == false) p.encrypted = false;
      MediaClass media = classify_media_type(disk->bus_type, disk->media_type);
      std::optional<std::string> identity =
          physical_media_identity(disk->size_bytes, disk->unique_id, disk->serial_number, media.removable);
      DeviceAvailability availability = assess_device_availability(*disk, identity);
      bool ready_ignoring_health = device_ready_ignoring_health(*disk, identity);
      bool startup = disk->is_boot || disk->is_system;
      // The identity is rebuilt from the device record and must equal the one from the volume
      // record. Two missing identities do not count as equal, so unidentified media never match.
      bool match = v.media_identity && identity && *v.media_identity == *identity;
      bool proceed = true;
      if (match) {
        v.device_encryption = disk->contains_encrypted_volume;
        p.failing_media = media_health_failing(*disk);
        p.acquisition_supported = ready_ignoring_health;
        reason = std::string(availability.detail);
      } else {
        v.device_encryption = std::nullopt;
        p.failing_media = p.acquisition_supported = false;
        reason = std::string(availability.kind == DeviceAvailabilityKind::Ready ? kMediaChanged : availability.detail);
        // A startup disk goes on despite the mismatch, so that it still gets the system mark and
        // warning. It stays disabled, because match is false in both tests below.
        if (!startup) {
          p.raw_scan_supported = p.deleted_space_scan_supported = false;
          proceed = false;
        }
      }
      if (proceed) {
        if (startup) {
          p.system_volume = true;
          p.safety_detail = std::string(kOnStartupDisk);
        }
        if (match && availability.kind == DeviceAvailabilityKind::Ready) {
          disabled = false;
        } else {
          p.raw_scan_supported = p.deleted_space_scan_supported = false;
          // The disk is not Ready but passes device_ready_ignoring_health. Direct scans are off
          // while acquisition_supported stays true, so work goes through an image. Access is
          // probed again because build_source_volume sets requires_elevation only where it granted
          // raw support.
          if (match && ready_ignoring_health) {
            bool probe_ok = probe_raw_read(*access.env, v.platform.device_path).ok();
            p.can_read_raw_device = probe_ok;
            p.requires_elevation = !probe_ok;
            p.permission_detail =
                probe_ok ? std::string(kImageReady) : std::string(kRawApprovalText) + std::string(kImageFirstSuffix);
            p.scan_scope_description = std::string(kImageFirstScope);
            disabled = false;
          }
        }
      }
    }
    // By now acquisition, raw scan and free-space scan are off on every path that leaves disabled
    // set, so only the access flags and texts remain to be brought in line.
    if (disabled) {
      p.can_read_raw_device = p.requires_elevation = false;
      p.permission_detail = std::string(kDisabledPrefix) + reason;
      p.scan_scope_description = std::string(kDisabledScope);
    }
  }
}

std::vector<ListedVolume> assess_source_volumes(const StorageAccess& access,
                                                const std::vector<WindowsVolumeRecord>& volumes,
                                                const std::vector<WindowsDeviceRecord>& devices) {
  std::vector<ListedVolume> list;
  list.reserve(4);
  for (const WindowsVolumeRecord& record : volumes) {
    if (auto built = build_source_volume(access, record)) list.push_back(std::move(*built));
  }
  // This must run before the device pass, which replaces the safety text on startup disks; in the
  // other order the text set here would overwrite it.
  mark_startup_disk_volumes(list);
  assess_containing_devices(access, list, devices);
  std::stable_sort(list.begin(), list.end(), [](const ListedVolume& a, const ListedVolume& b) {
    if (a.page.removable != b.page.removable) return a.page.removable;
    return a.page.label < b.page.label;
  });
  return list;
}

// Volumes and devices come from the same load, so the disk pass compares records of one inventory.
// An empty list is an error, so success means at least one volume.
Result<std::vector<ListedVolume>, StorageError> collect_source_volumes(const StorageAccess& access) {
  auto inventory = access.load_inventory();
  if (!inventory.ok()) return Err(StorageError::general(inventory.error()));
  std::vector<ListedVolume> list = assess_source_volumes(access, inventory.value().volumes, inventory.value().devices);
  if (list.empty()) return Err(StorageError::general(std::string(kNoRecoveryVolumes)));
  return list;
}

SelectionTokenInputs volume_token_inputs(const ListedVolume& volume) {
  return SelectionTokenInputs{SourceKind::LogicalVolume, volume.page.id,       volume.backing_device_id,
                              volume.media_identity,     volume.volume_uuid, volume.page.capacity_bytes};
}

SourceVolume apply_elevation_requirement(SourceVolume item, platform::Env& env) {
  // Read before the flags are cleared below, since the permission text depends on what the listing
  // had supported.
  bool raw_work = item.raw_scan_supported || item.acquisition_supported;
  // A successful probe is not enough: in a process without elevation the page still reports no
  // access. A volume that can be imaged then shows requires_elevation and the approval text,
  // unless it is a system volume.
  bool can_read = item.can_read_raw_device && env.process_is_elevated();
  if (raw_work && !can_read) item.permission_detail = std::string(kImageApprovalText);
  item.can_read_raw_device = can_read;
  item.raw_scan_supported = false;
  item.deleted_space_scan_supported = false;
  // This overrides the text chosen above. Imaging a startup volume is refused, so asking for
  // elevation would serve no purpose.
  if (item.system_volume) {
    item.acquisition_supported = false;
    item.permission_detail = std::string(kStartupImageRefusal);
    item.requires_elevation = false;
  } else {
    item.requires_elevation = item.acquisition_supported && !item.can_read_raw_device;
  }
  return item;
}

SourceVolume present_source_volume(const ListedVolume& volume, const SelectionKey& key, platform::Env& env) {
  SourceVolume item = volume.page;
  item.selection_token = derive_selection_token(key, volume_token_inputs(volume));
  return apply_elevation_requirement(std::move(item), env);
}

// The result points into volumes and is valid only while that vector is unchanged; null means that
// no volume holds the folder.
const ListedVolume* select_deepest_mount_volume(const std::vector<ListedVolume>& volumes,
                                                std::string_view canonical_folder) {
  const ListedVolume* best = nullptr;
  std::size_t best_depth = 0;
  for (const ListedVolume& v : volumes) {
    if (!v.page.mount_point) continue;
    if (!mount_path_holds(v.platform.mount_path, canonical_folder)) continue;
    std::size_t depth = platform::path_components(v.platform.mount_path).size();
    // Depth decides before list order: for /mnt/usb/photos a volume at /mnt/usb beats one at /.
    // The equals sign lets the later entry in the list win between two at the same depth.
    if (best == nullptr || depth >= best_depth) {
      best = &v;
      best_depth = depth;
    }
  }
  return best;
}

}  // namespace holven::storage
