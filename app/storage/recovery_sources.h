// The list of physical disks for whole-device work ("list_recovery_sources"):
// one entry per disk record, with its availability, encryption state, the
// listed volumes that lie on it, sorted removable first, then usable before
// unusable, then by label in byte order. Every disk is listed; its state is
// told by its texts, never by a failure.
//
// A ListedDisk keeps the listed values (and the disk's Linux node and the
// Linux names of its volumes, from the same snapshot); the page form is
// derived from it with the run's selection key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/classification.h"
#include "app/storage/source_volumes.h"

namespace holven::storage {

struct ListedDisk {
  std::optional<std::uint64_t> capacity_bytes;
  std::string id;
  std::string label;
  std::string encryption_detail;
  std::string availability_detail;
  std::string permission_detail;
  std::vector<std::string> mount_points;
  std::vector<ListedVolume> volumes;  // the page fields are what the page sees of them
  std::string dismount_detail;
  std::optional<std::string> media_identity;
  bool removable = false;
  bool system_disk = false;
  bool read_only = false;
  bool failing_media = false;
  bool ready_ignoring_health = false;
  bool contains_encrypted_volume = false;
  bool encryption_inventory_complete = false;
  bool usable_for_recovery = false;
  bool whole_device_carve_supported = false;
  bool analysis_supported = false;
  bool can_read_raw_device = false;
  bool requires_elevation = false;
  std::optional<bool> internal;
  std::optional<bool> solid_state;
  DeviceAvailabilityKind availability = DeviceAvailabilityKind::Unsupported;
  std::optional<std::uint64_t> media_capacity_bytes;
  std::string raw_device_path;  // "\\.\PhysicalDrive<N>"
  std::vector<std::string> mount_paths;
  std::string backing_device_id;  // "windows:physicaldrive<N>"
  std::string disk_number;

  DevicePlatformNames platform;  // the disk's Linux node

  bool operator==(const ListedDisk&) const = default;
};

// The inventory, listed; an empty inventory is an empty list.
Result<std::vector<ListedDisk>, StorageError> collect_recovery_sources(const StorageAccess& access);

std::vector<ListedDisk> build_recovery_sources(const StorageAccess& access,
                                               const std::vector<WindowsDeviceRecord>& devices,
                                               const std::vector<ListedVolume>& volumes);

RecoverySource present_recovery_source(const ListedDisk& disk, const SelectionKey& key, platform::Env& env);
SourceVolume present_nested_volume(const ListedVolume& volume, const ListedDisk& disk, const SelectionKey& key,
                                   platform::Env& env);
SelectionTokenInputs disk_token_inputs(const ListedDisk& disk);

// The page's seven words fold the nine availability kinds.
SourceAvailability page_availability(DeviceAvailabilityKind kind);

}  // namespace holven::storage
