// AcquisitionSourceFacts: what imaging reads of a resolved live source (a
// mounted volume or a whole disk): the scope word, the capacity to image,
// the medium's identity and capacity, the volume UUID, the opaque id of the
// disk that is or holds the source, and the Linux node to read it from.
//
// The capacity of a volume is its device length (sysfs size x 512), never the
// file system's statvfs total, which is smaller and would cut the image short
// and lose the volume's tail. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/destination_checks.h"
#include "app/storage/source_resolution.h"

namespace holven::acquisition {

inline constexpr std::string_view kLogicalVolumeScope = "logical_volume";
inline constexpr std::string_view kPhysicalDeviceScope = "physical_device";

struct AcquisitionSourceFacts {
  bool logical_volume = false;
  std::optional<std::uint64_t> capacity_bytes;
  std::optional<std::string> media_identity;
  std::optional<std::uint64_t> media_capacity_bytes;
  std::optional<std::string> volume_uuid;  // logical volumes only
  std::string backing_device_id;          // "windows:device:<32 hex>"
  std::string device_path;                // "/dev/sdb1"

  std::string_view scope() const { return logical_volume ? kLogicalVolumeScope : kPhysicalDeviceScope; }
  // Present only when both medium facts are known.
  std::optional<storage::SourceMediaBinding> media_binding() const;

  bool operator==(const AcquisitionSourceFacts&) const = default;
};

AcquisitionSourceFacts source_facts_of(const storage::ResolvedSource& source);

}  // namespace holven::acquisition
