// The durable analysis record: a completed filesystem analysis written once,
// as "filesystem-analysis-v1.json" in the analysis job's directory, and read
// back (also in a later run) before an undelete.
//
// Invariants:
//   - The record comes into being only by a rename of a flushed temporary
//     file that never replaces anything: a reader sees no record or a whole
//     one, and an existing entry at the final name (a record, a directory, a
//     link) is never overwritten. After a failed write the temporary is gone.
//   - Written compactly, keys in declared order, every key present (null for
//     an absent value); 1 to 4,194,304 bytes; at most 4,096 candidates.
//   - Decoding and validation are pure: bytes in, a value or a message out.
//     The decoder refuses unknown and repeated keys at every level, numbers
//     with a fraction or exponent, and anything but whitespace after the
//     object; it also accepts each object as an array of its values.
//   - The reader changes nothing on disk and closes the file on every path.
//
// States of the record file: absent -> temporary (create-new, written,
// flushed) -> published (renamed, directory flushed) -> verified. A crash at
// any point leaves absent or published, never a partial record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/record/fingerprint.h"
#include "app/storage/storage_access.h"
#include "base/result.h"
#include "platform/env.h"
#include "src/engines/testdisk/partition_candidate.h"

namespace holven::analysis {

inline constexpr std::string_view kAnalysisRecordName = "filesystem-analysis-v1.json";
inline constexpr std::size_t kMaxAnalysisRecordBytes = 4'194'304;
inline constexpr std::uint32_t kAnalysisRecordVersion = 1;
inline constexpr std::size_t kMaxAnalysisPathBytes = 32'768;

// The record's own words for a candidate's enumerations, in each
// enumeration's declared order. They differ from the engine's JSON words.
inline constexpr std::array<std::string_view, 6> kStoredStatusWords = {"bootable", "primary", "logical",
                                                                       "extended", "deleted", "other"};
inline constexpr std::array<std::string_view, 16> kStoredFilesystemWords = {
    "ntfs", "exfat", "fat12", "fat16", "fat32", "ext2",     "ext3",     "ext4",
    "hfs",  "hfs_plus", "apfs", "btrfs", "xfs", "reiserfs", "linux_swap", "unknown"};
inline constexpr std::array<std::string_view, 3> kStoredConfidenceWords = {"low", "medium", "high"};
inline constexpr std::array<std::string_view, 5> kStoredFoundByWords = {"partition-list", "analysis", "deep-search",
                                                                        "file-list", "undelete"};
// AnalysisSourceKind in its declared order (PhysicalDevice, LogicalVolume).
inline constexpr std::array<std::string_view, 2> kStoredSourceKindWords = {"physicalDevice", "logicalVolume"};
static_assert(kStoredStatusWords.size() == engines::kTestDiskPartitionStatusWords.size());
static_assert(kStoredFilesystemWords.size() == engines::kTestDiskFilesystemWords.size());
static_assert(kStoredConfidenceWords.size() == engines::kTestDiskConfidenceWords.size());
static_assert(kStoredFoundByWords.size() == engines::kTestDiskPassWords.size());

// The in-memory result the record stores; its fingerprint's size is the
// capacity the candidate checks use.
struct CompletedAnalysis {
  AnalysisSourceFingerprint fingerprint;
  std::vector<engines::TestDiskPartitionCandidate> candidates;

  bool operator==(const CompletedAnalysis&) const = default;
};

struct DurableAnalysisSource {
  std::string canonical_path;
  std::uint64_t size = 0;
  std::string modified_unix_nanos;  // decimal digits, in a JSON string
  std::string sample_sha256;
  std::optional<AnalysisSourceKind> source_kind;
  std::optional<std::string> volume_id;
  std::optional<std::string> backing_device_id;
  std::optional<std::string> media_identity;

  bool operator==(const DurableAnalysisSource&) const = default;
};

struct DurablePartitionCandidate {
  std::string id;
  std::optional<std::uint32_t> index;
  std::string status;  // stored words, tested by the conversion
  std::string filesystem;
  std::optional<std::string> label;
  std::uint64_t start_sector = 0;
  std::uint64_t end_sector = 0;
  std::uint64_t sector_count = 0;
  std::optional<std::uint32_t> sector_size;
  std::optional<std::uint64_t> byte_offset;
  std::optional<std::uint64_t> byte_length;
  std::string confidence;
  std::string found_by;
  bool virtual_only = false;
  std::string description;

  bool operator==(const DurablePartitionCandidate&) const = default;
};

struct DurableFilesystemAnalysis {
  std::uint32_t version = 0;
  std::string job_id;
  DurableAnalysisSource source;
  std::vector<DurablePartitionCandidate> candidates;

  bool operator==(const DurableFilesystemAnalysis&) const = default;
};

DurablePartitionCandidate durable_candidate_from_testdisk(const engines::TestDiskPartitionCandidate& candidate);
Result<engines::TestDiskPartitionCandidate, std::string> testdisk_candidate_from_durable(
    const DurablePartitionCandidate& candidate);

// The record of `analysis` under `job_id` (version 1), and its compact JSON.
DurableFilesystemAnalysis build_durable_analysis(const std::string& job_id, const CompletedAnalysis& analysis);
std::string encode_durable_analysis(const DurableFilesystemAnalysis& record);
// The decoder's own description of what it refused, with its position.
Result<DurableFilesystemAnalysis, std::string> decode_durable_analysis(std::string_view bytes);
Result<CompletedAnalysis, std::string> validate_durable_analysis(const DurableFilesystemAnalysis& record,
                                                                 const std::string& expected_job_id);

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_analysis_job_id(std::string_view job_id);

Result<std::string, std::string> resolve_analysis_directory(platform::Env& env, const std::string& work_root,
                                                            const std::string& job_id);
// Re-verifies the source (through `access`) right before writing.
Result<void, std::string> persist_filesystem_analysis(const storage::StorageAccess& access,
                                                      const std::string& work_root, const std::string& job_id,
                                                      const CompletedAnalysis& analysis);
Result<CompletedAnalysis, std::string> open_durable_analysis(platform::Env& env, const std::string& work_root,
                                                             const std::string& job_id);

}  // namespace holven::analysis
