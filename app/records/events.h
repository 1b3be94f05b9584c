// The payloads of the six events pushed to the page while work runs in the
// background. Each payload record names its event (`kName`, matched exactly
// by the page) and is written as one compact JSON object: keys in declared
// order, every key present, an absent value as null, lists as arrays.
// The records are plain values that own their texts and lists. Writing cannot
// fail. Safe on any thread; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/jobs.h"
#include "app/records/command_error.h"
#include "src/engines/testdisk/partition_candidate.h"
#include "src/json/writer.h"

namespace holven::records {

// Where a scan stands (8 fields).
struct ScanProgress {
  std::string phase;
  std::uint64_t scanned_entries = 0;
  std::uint64_t discovered_items = 0;
  std::optional<std::string> current_path;
  std::optional<std::uint8_t> fraction;  // whole percent, 0 to 100; not a ratio
  std::uint64_t processed_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> estimated_remaining_ms;
};

struct ScanProgressEvent {
  static constexpr std::string_view kName = "scan-progress";
  std::string job_id;
  ScanProgress progress;
};

struct ScanCompleteEvent {
  static constexpr std::string_view kName = "scan-complete";
  std::string job_id;
  std::optional<catalog::ScanJob> summary;  // the job as the catalog holds it at the end
  std::vector<std::string> warnings;
  std::optional<CommandError> error;  // the failure that ended the scan
};

struct RecoveryProgressEvent {
  static constexpr std::string_view kName = "recovery-progress";
  std::string job_id;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t total_bytes = 0;
  std::string item_id;
  std::string display_name;
};

struct FilesystemProgressEvent {
  static constexpr std::string_view kName = "filesystem-progress";
  std::string job_id;
  std::string phase;  // one of the sender's own constant words
  std::optional<std::string> message;
};

// One partition of an analysis report as the page shows it (17 fields). The
// four word fields hold display words ("NTFS", "deep-search"), not the
// engine's own words; the analysis takes them from the tables below.
struct PartitionCandidateView {
  std::string id;  // what a later undelete request names as `candidateId`
  std::optional<std::uint32_t> index;
  std::string status;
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
  bool undelete_supported = false;
  std::optional<std::string> undelete_limitation;
};

// The display words of a view, indexed by the engine candidate's enumerations
// in their declared order; the analysis takes a view's four words from these.
inline constexpr std::array<std::string_view, 6> kPartitionStatusViewWords = {
    "bootable", "primary", "logical", "extended", "deleted", "other"};
inline constexpr const auto& kFilesystemViewWords = engines::kTestDiskFilesystemNames;
inline constexpr std::array<std::string_view, 3> kConfidenceViewWords = {"low", "medium", "high"};
inline constexpr std::array<std::string_view, 5> kFoundByViewWords = {"partition-list", "analysis", "deep-search",
                                                                      "file-list", "undelete"};
static_assert(kPartitionStatusViewWords.size() == engines::kTestDiskPartitionStatusWords.size());
static_assert(kFilesystemViewWords.size() == engines::kTestDiskFilesystemWords.size());
static_assert(kConfidenceViewWords.size() == engines::kTestDiskConfidenceWords.size());
static_assert(kFoundByViewWords.size() == engines::kTestDiskPassWords.size());

constexpr std::string_view view_word(engines::TestDiskPartitionStatus v) {
  return kPartitionStatusViewWords[static_cast<std::size_t>(v)];
}
constexpr std::string_view view_word(engines::TestDiskFilesystem v) {
  return kFilesystemViewWords[static_cast<std::size_t>(v)];
}
constexpr std::string_view view_word(engines::TestDiskConfidence v) {
  return kConfidenceViewWords[static_cast<std::size_t>(v)];
}
constexpr std::string_view view_word(engines::TestDiskPass v) { return kFoundByViewWords[static_cast<std::size_t>(v)]; }

// The report of one analysis run (7 fields).
struct FilesystemAnalysisReport {
  std::string source_path;
  std::string status;  // "completed", "cancelled" or "failed"
  std::optional<std::string> detected_partition_table;
  std::optional<std::uint32_t> sector_size;
  std::vector<PartitionCandidateView> candidates;
  std::vector<std::string> diagnostics;
  bool capture_truncated = false;
};

struct FilesystemCompleteEvent {
  static constexpr std::string_view kName = "filesystem-complete";
  std::string job_id;  // the analysis job
  std::optional<FilesystemAnalysisReport> report;
  std::optional<CommandError> error;
};

struct FilesystemRecoveryCompleteEvent {
  static constexpr std::string_view kName = "filesystem-recovery-complete";
  std::string job_id;  // the undelete job
  std::string analysis_job_id;
  std::string destination;  // always a text, even for a cancelled run
  bool cancelled = false;
  std::vector<std::string> warnings;
  std::optional<CommandError> error;
  // The run ended short of writing every file whole (the files written whole
  // stay), as against one that failed outright; written, as `incomplete`,
  // only when true.
  bool incomplete = false;
};

// Member writers: append one object to `out`.
void serialize_scan_progress(const ScanProgress& progress, json::Writer& out);
void serialize_scan_progress_event(const ScanProgressEvent& event, json::Writer& out);
void serialize_scan_complete_event(const ScanCompleteEvent& event, json::Writer& out);
void serialize_recovery_progress_event(const RecoveryProgressEvent& event, json::Writer& out);
void serialize_filesystem_progress_event(const FilesystemProgressEvent& event, json::Writer& out);
void serialize_partition_candidate_view(const PartitionCandidateView& view, json::Writer& out);
void serialize_filesystem_analysis_report(const FilesystemAnalysisReport& report, json::Writer& out);
void serialize_filesystem_complete_event(const FilesystemCompleteEvent& event, json::Writer& out);
void serialize_filesystem_recovery_complete_event(const FilesystemRecoveryCompleteEvent& event, json::Writer& out);

// The complete payload text of an event.
std::string encode_payload(const ScanProgressEvent& event);
std::string encode_payload(const ScanCompleteEvent& event);
std::string encode_payload(const RecoveryProgressEvent& event);
std::string encode_payload(const FilesystemProgressEvent& event);
std::string encode_payload(const FilesystemCompleteEvent& event);
std::string encode_payload(const FilesystemRecoveryCompleteEvent& event);

}  // namespace holven::records
