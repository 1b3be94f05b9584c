// The rules every list of TestDisk partition candidates must pass before it
// is accepted (when an analysis is assembled, written, read back, and before
// an undelete), and the rules that decide, per candidate shown to the
// person, whether files can be undeleted from it automatically and why not.
//
// Pure functions over values; messages are fixed texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/records/events.h"
#include "base/result.h"
#include "src/engines/testdisk/partition_candidate.h"

namespace holven::analysis {

inline constexpr std::size_t kMaxPartitionCandidates = 4096;

inline constexpr std::string_view kApfsLimitation =
    "Automatic filesystem undelete is unavailable for APFS. If FileVault is enabled, the physical disk stores "
    "encrypted blocks, so a raw physical-disk analysis may not reveal usable files; use deep carving on the "
    "unlocked logical volume instead.";
inline constexpr std::string_view kInteractiveOnlyLimitation =
    "TestDisk documents undelete for this filesystem only through interactive file and destination selection; "
    "Holvenmarsh will not synthesize terminal input";
inline constexpr std::string_view kIncompleteAnalysisLimitation =
    "Complete the filesystem analysis before starting undelete";
inline constexpr std::string_view kSearchOnlyLimitation =
    "This partition was found only by analysis/search. Automatic undelete requires a partition confirmed in the "
    "current on-disk partition table.";
inline constexpr std::string_view kNoPartitionNumberLimitation =
    "TestDisk did not provide an unambiguous current partition number";

// Nothing, or the first broken rule's message. `image_capacity` is the
// analysed source's size in bytes.
Result<void, std::string> validate_partition_candidates(const std::vector<engines::TestDiskPartitionCandidate>& candidates,
                                                        std::uint64_t image_capacity);
// Takes out of `candidates` each one whose sectors run past the end of the
// image (a deep search reads the backup boot sector of a FAT32 volume that
// ends at the end of its disk, six sectors in, as a second volume ending six
// sectors past it) and returns, for each, a line saying what was left out
// and why. The byte fields are not read: a candidate whose byte range
// disagrees with its sectors stays for the rules above to refuse.
std::vector<std::string> leave_out_candidates_past_image(std::vector<engines::TestDiskPartitionCandidate>& candidates,
                                                         std::uint64_t image_capacity);
// The candidate's one-based number in the current partition table.
Result<std::uint32_t, std::string> current_partition_number(const engines::TestDiskPartitionCandidate& candidate);
records::PartitionCandidateView describe_partition_candidate(const engines::TestDiskPartitionCandidate& candidate,
                                                            bool analysis_complete,
                                                            const std::optional<std::string>& undelete_block_reason);

}  // namespace holven::analysis
