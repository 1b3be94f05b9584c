// The two records of a deep scan: the plan the start and resume commands
// build and the scan worker owns (the image-first runner rewrites some of its
// fields once the image exists), and the outcome the scan body returns for
// the job's final accounting. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/privileged/protocol/request.h"
#include "app/storage/destination_identity.h"
#include "app/storage/source_resolution.h"
#include "src/items/recovery_item.h"

namespace holven::jobs {

// A mount point of the source with the flag the inventory keeps with it.
struct PlanMountRoot {
  std::string path;
  bool flag = false;

  bool operator==(const PlanMountRoot&) const = default;
};

struct DeepScanPlan {
  std::optional<std::uint64_t> acquisition_capacity;  // the live source's, or the disk image's size
  std::optional<std::uint64_t> progress_total;        // 2 x capacity once the image exists
  std::uint64_t progress_base = 0;                    // the capacity once the image exists
  std::optional<storage::ResolvedSource> source;      // none for a disk image
  std::string scan_path;                              // what PhotoRec reads
  std::string source_path;                            // the job's stored source path
  std::vector<PlanMountRoot> mount_roots;             // emptied once the image is scanned
  RecoveryDestinationIdentity image_workspace;
  RecoveryDestinationIdentity destination;
  std::optional<std::string> image_warning;
  // Present exactly when `image_first`: the acquireImage request.
  std::optional<protocol::BrokerOperation> broker_operation;
  bool image_first = false;
  bool unknown_encryption_warning = false;
  std::string output_directory;  // the planned private output directory
  // A resume plans the folder a killed run of the job may have made before
  // binding it: an empty private folder of ours there is made anew.
  bool replace_empty_output = false;
  bool deleted_space_view = false;
  std::optional<std::string> photorec_executable;
};

// 2 x capacity, the progress total of an imaged plan; none past 64 bits.
inline std::optional<std::uint64_t> doubled_capacity(std::uint64_t capacity) {
  if (capacity > UINT64_MAX / 2) return std::nullopt;
  return capacity * 2;
}

// The warning of an image with `unreadable` (> 0) zero-filled bytes.
inline std::string unreadable_image_warning(std::uint64_t unreadable) {
  return "The source image contains " + std::to_string(unreadable) +
         " unreadable bytes recorded as explicit zero-filled gaps; recovered files that cross those regions may be "
         "incomplete";
}

// The warning of a deep scan that stopped before the end of its source
// begins with the prefix when the run stopped it and names the engine's exit
// code otherwise; it always ends with the suffix, by which the page knows it.
// It comes first among the outcome's warnings, and its job row (ready, with
// the files found) carries it as its message.
inline constexpr std::string_view kStoppedEarlyPrefix = "The deep scan stopped early: ";
inline constexpr std::string_view kPartialResultsRemain = "; partial results remain available";

struct ScanOutcome {
  std::string source_path;
  std::vector<RecoveryItem> items;  // empty for deep scans: carved files are stored as they appear
  std::vector<std::string> warnings;
  std::uint64_t scanned_entries = 0;
  std::uint64_t bytes_examined = 0;
  bool cancelled = false;
};

}  // namespace holven::jobs
