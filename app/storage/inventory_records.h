// The storage inventory's two records, as the inventory producer prints them
// (one JSON object per disk, one per lettered volume) and the snapshot that
// holds both lists. Field names keep the producer's key names in snake case;
// the JSON keys themselves ("DiskNumber", "FriendlyName", ...) are listed
// with their reading rules in inventory_reader.cpp.
//
// Beside the 23 and 19 keyed fields, each record carries the Linux names of
// its disk or volume (device node, mount path, device length, mount type and
// options). The record readers never judge these extra keys; they only keep
// them for the steps that must reach the operating system (folder lookup,
// presence probes, dismount and restore, destination checks). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace holven::storage {

// The Linux names of a disk: "DevicePath" ("/dev/vda").
struct DevicePlatformNames {
  std::string device_path;

  bool operator==(const DevicePlatformNames&) const = default;
};

// The Linux names of a volume: "MountPath", "DevicePath", "DeviceBytes" (the
// device's own length, sysfs size x 512; not the file system's capacity),
// "MountFileSystem" (as mountinfo says, "fuseblk" for ntfs-3g) and
// "MountOptions" (the mount's own options, then the file system's).
struct VolumePlatformNames {
  std::string mount_path;
  std::string device_path;
  std::optional<std::uint64_t> device_bytes;
  std::string mount_file_system;
  std::string mount_options;

  bool operator==(const VolumePlatformNames&) const = default;
};

struct WindowsDeviceRecord {
  std::uint32_t disk_number = 0;
  std::string friendly_name;
  std::optional<std::uint64_t> size_bytes;
  std::string unique_id;
  std::string serial_number;
  bool is_offline = false;
  bool is_read_only = false;
  bool is_boot = false;
  bool is_system = false;
  bool is_clustered = false;
  bool has_locked_volume = false;
  bool lock_inventory_complete = false;
  std::optional<bool> contains_encrypted_volume;
  bool has_unsupported_mounts = false;
  bool has_partitions = false;
  std::vector<std::string> mount_roots;
  bool mount_inventory_complete = false;
  std::string bus_type;
  std::string media_type;
  std::string operational_status;
  std::string health_status;
  std::string physical_operational_status;
  std::string physical_health_status;

  DevicePlatformNames platform;

  bool operator==(const WindowsDeviceRecord&) const = default;
};

struct WindowsVolumeRecord {
  std::uint32_t disk_number = 0;
  std::string drive_letter;
  std::string label;
  std::string file_system;
  std::optional<std::uint64_t> capacity_bytes;
  std::optional<std::uint64_t> disk_size_bytes;
  std::optional<std::string> volume_uuid;
  bool is_read_only = false;
  bool is_boot = false;
  bool is_system = false;
  std::string bus_type;
  std::string media_type;
  std::string drive_type;
  std::string disk_unique_id;
  std::string disk_serial_number;
  bool is_offline = false;
  bool is_clustered = false;
  bool has_locked_volume = false;
  std::optional<bool> encrypted;

  VolumePlatformNames platform;

  bool operator==(const WindowsVolumeRecord&) const = default;
};

// One snapshot of the machine: each list in the order its producer printed it.
struct StorageInventory {
  std::vector<WindowsVolumeRecord> volumes;
  std::vector<WindowsDeviceRecord> devices;

  bool operator==(const StorageInventory&) const = default;
};

}  // namespace holven::storage
