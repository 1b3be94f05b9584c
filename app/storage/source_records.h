// The sources the page may choose from, in the form the page is shown them:
// RecoverySource (one physical disk of "list_recovery_sources"), SourceVolume
// (one mounted volume of "list_source_volumes" and of a disk's `volumes`) and
// SourceVolumeResolution (the reply of "resolve_source_volume").
//
// The storage inventory decides every value; these records only carry them.
// Fields are declared in the order of their JSON keys. They are plain values
// that own their texts and lists, so a copy is deep. Texts are UTF-8.
// app/records/source_lists.h writes them; nothing reads them back from JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/items/enumerations.h"

namespace holven {

// A disk's readiness as the page sees it. The inventory folds its finer
// readiness states onto these seven words.
enum class SourceAvailability : std::uint8_t {
  Ready,
  NoMedia,
  Offline,
  Locked,
  UnsupportedComposite,
  Unreadable,
  Unsupported,
};
inline constexpr std::array<std::string_view, 7> kSourceAvailabilityWords = {
    "ready", "noMedia", "offline", "locked", "unsupportedComposite", "unreadable", "unsupported"};

constexpr std::string_view word(SourceAvailability v) {
  return kSourceAvailabilityWords[static_cast<std::size_t>(v)];
}

// One mounted volume (24 page fields).
struct SourceVolume {
  std::string id;                              // "<platform>:volume:<32 hex>"
  std::string physical_device_id;              // the holding disk's opaque id
  std::optional<std::string> selection_token;  // may be none, unlike a disk's
  std::string label;
  std::optional<std::string> mount_point;
  std::vector<std::string> mount_points;
  std::optional<std::string> filesystem;
  std::optional<std::uint64_t> capacity_bytes;
  bool removable = false;
  std::optional<bool> internal;
  std::optional<bool> solid_state;
  bool system_volume = false;
  bool read_only = false;
  std::optional<bool> encrypted;
  bool failing_media = false;
  bool acquisition_supported = false;
  bool raw_scan_supported = false;
  bool deleted_space_scan_supported = false;
  bool can_read_raw_device = false;
  bool requires_elevation = false;
  std::string permission_detail;  // always present for a volume
  TrimRisk trim_risk = TrimRisk::Unknown;
  std::string scan_scope_description;
  std::string safety_detail;

  bool operator==(const SourceVolume&) const = default;
};

// One physical disk (26 page fields).
struct RecoverySource {
  std::string id;               // "<platform>:device:<32 hex>"
  std::string selection_token;  // a listed disk always has one
  std::string label;
  std::optional<std::string> model;
  std::optional<std::uint64_t> capacity_bytes;
  bool removable = false;
  std::optional<bool> internal;
  std::optional<bool> solid_state;
  bool system_disk = false;
  bool read_only = false;
  bool contains_encrypted_volume = false;
  bool encryption_inventory_complete = false;
  std::optional<std::string> encryption_detail;
  bool failing_media = false;
  bool acquisition_supported = false;
  bool unknown_encryption_carve_eligible = false;
  std::optional<std::string> connection;
  SourceAvailability availability = SourceAvailability::Unsupported;
  std::optional<std::string> availability_detail;
  bool analysis_supported = false;
  bool whole_device_carve_supported = false;
  bool can_read_raw_device = false;
  bool requires_elevation = false;
  std::optional<std::string> permission_detail;  // unlike a volume's, may be none
  std::vector<std::string> mount_points;
  std::vector<SourceVolume> volumes;

  bool operator==(const RecoverySource&) const = default;
};

// The volume that holds a folder the person picked (5 fields).
struct SourceVolumeResolution {
  std::string selected_path;
  std::optional<std::string> folder_hint;
  bool path_filter_available = false;
  std::optional<std::uint64_t> available_bytes;
  SourceVolume volume;

  bool operator==(const SourceVolumeResolution&) const = default;
};

}  // namespace holven
