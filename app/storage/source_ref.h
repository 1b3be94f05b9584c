// RecoverySourceRef: the page's reference to the source of a scan or a
// filesystem analysis, internally tagged by "kind":
//   "folder"          {path, expectedVolumeId?, expectedSelectionToken?}
//   "logicalVolume"   {volumeId, selectionToken}
//   "physicalDevice"  {deviceId, selectionToken}
//   "diskImage"       {path}
// The reader tests form only (keys, types, tag words, element counts); what
// the texts mean is tested by the commands that receive the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::records {

struct RecoverySourceRef {
  struct Folder {
    std::string path;
    std::optional<std::string> expected_volume_id;
    std::optional<std::string> expected_selection_token;
    bool operator==(const Folder&) const = default;
  };
  struct LogicalVolume {
    std::string volume_id;
    std::string selection_token;
    bool operator==(const LogicalVolume&) const = default;
  };
  struct PhysicalDevice {
    std::string device_id;
    std::string selection_token;
    bool operator==(const PhysicalDevice&) const = default;
  };
  struct DiskImage {
    std::string path;
    bool operator==(const DiskImage&) const = default;
  };

  std::variant<Folder, LogicalVolume, PhysicalDevice, DiskImage> value;

  // The selection token the reference carries: a volume's or device's
  // `selectionToken`, a folder's `expectedSelectionToken` when present;
  // nothing otherwise. Refers into the record.
  std::optional<std::string_view> selection_token() const;

  bool operator==(const RecoverySourceRef&) const = default;
};

// Object or array, "kind" first in an array. Refusals: "missing field
// `kind`", "unknown variant `Folder`, expected one of `folder`,
// `logicalVolume`, `physicalDevice`, `diskImage`", "invalid type: ...,
// expected internally tagged enum RecoverySourceRef", and for the members
// any of the record messages ("unknown field `volumeId`, expected `path`").
Result<RecoverySourceRef, json::JsonError> read_recovery_source_ref(json::Deserializer& d);

}  // namespace holven::records
