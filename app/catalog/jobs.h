// Job records: one row of `jobs` is one scan job (also one filesystem
// analysis or undelete run) with its status, counters, times, output paths,
// identities and source-image binding. ScanJob is that row as read.
//
// Operations take the connection first and run while the caller holds the
// catalog lock. None opens a transaction of its own, so each may also run
// inside a caller's transaction. A single-job update must change exactly one
// row, otherwise the job counts as not found. Times come from the
// connection's clock, in milliseconds since the Unix epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "base/result.h"
#include "src/items/enumerations.h"

namespace holven::catalog {

struct ScanJob {
  std::string id;
  std::string source_path;
  std::string source_kind;
  JobStatus status = JobStatus::Queued;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;  // set by the first terminal status
  std::uint64_t scanned_entries = 0;
  std::uint64_t bytes_examined = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t item_count = 0;         // kept by result inserts
  std::uint64_t recoverable_count = 0;  // kept by result inserts
  std::uint64_t total_bytes = 0;        // kept by result inserts
  std::optional<std::string> error_message;
  std::optional<std::string> working_output_path;
  std::optional<std::string> final_output_path;
  std::optional<std::string> source_media_identity;
  std::optional<std::uint64_t> source_media_capacity_bytes;
  std::optional<std::string> source_volume_uuid;
  std::optional<std::uint64_t> source_volume_capacity_bytes;
  std::optional<std::string> output_directory_identity;
  std::optional<std::string> output_media_identity;
  std::optional<std::uint64_t> output_media_capacity_bytes;
  std::optional<std::string> output_volume_uuid;
  std::optional<std::uint64_t> output_volume_capacity_bytes;
  std::optional<std::string> acquisition_scope;  // the stored text
  std::optional<std::string> acquisition_image_path;
  std::optional<std::string> acquisition_map_path;
  std::optional<std::string> acquisition_artifact_identity;
  std::optional<std::string> acquisition_source_fingerprint;
  std::optional<std::uint64_t> acquisition_source_capacity_bytes;
  std::optional<std::string> acquisition_source_volume_uuid;
  std::optional<AcquisitionStatus> acquisition_status;
  std::optional<std::uint64_t> acquisition_recovered_bytes;
  std::optional<std::uint64_t> acquisition_unreadable_bytes;
  std::optional<std::uint64_t> acquisition_pending_bytes;
  std::optional<std::uint8_t> acquisition_pass;
  // The job stopped while its source image was being made, or after the image
  // was complete but before the scan of the image made its output directory.
  bool acquisition_resume_available = false;

  bool operator==(const ScanJob&) const = default;
};

// The 37 columns of every job read, in ScanJob's field order.
extern const std::string_view kJobColumns;

// The derived flag of a job with these values.
bool resume_available_for(JobStatus status, std::optional<AcquisitionStatus> acquisition,
                                  const std::optional<std::string>& working_output_path);

// Whether the job's working path is the folder of its bound image and no
// output is bound: a start keeps its image workspace there until the image
// is bound, and a kill between the two commits of an earlier build left
// both. Such a path names no carving output.
bool working_path_is_image_workspace(const ScanJob& job);

// A row of the 37 job columns as a ScanJob, with every read check.
Result<ScanJob, CatalogError> map_job_row(const Statement& row);

// REQUIRES: id, source path and source kind hold more than white space.
Result<ScanJob, CatalogError> create_job(Connection& conn, std::string_view id, std::string_view source_path,
                                         std::string_view source_kind);
// True when a job was deleted; its results go with it.
Result<bool, CatalogError> delete_job(Connection& conn, std::string_view id);
// The first terminal status stamps finished_at_ms, later ones keep it; the
// message replaces any earlier one (none clears it).
Result<void, CatalogError> update_job_status(Connection& conn, std::string_view id, JobStatus status,
                                             const std::optional<std::string>& error_message);
// The statuses of a job something still works on; start-up fails them.
inline constexpr std::string_view kActiveJobStatuses = "('queued', 'scanning', 'indexing', 'recovering')";
// Queued or acquiring acquisitions of active jobs pause, of `id` alone when
// given: as start-up repair finds them, or as a stopped start leaves one, so
// that its resume is offered.
Result<void, CatalogError> pause_acquisitions_of_active_jobs(Connection& conn,
                                                            std::optional<std::string_view> id = std::nullopt);
// A job whose start or resume stopped after its row was made with no worker
// to end it, or whose scan worker itself failed: failed now with `message`
// and its acquisition paused, but only while it is still active: a row a
// worker or a cancel already ended keeps its end. Two statements: run it in
// the caller's transaction. Returns whether the row was failed.
Result<bool, CatalogError> fail_stopped_start(Connection& conn, std::string_view id, std::string_view message);
Result<void, CatalogError> update_job_progress(Connection& conn, std::string_view id, std::uint64_t scanned_entries,
                                               std::uint64_t bytes_examined, std::uint64_t warning_count);
Result<void, CatalogError> touch_job(Connection& conn, std::string_view id);
Result<void, CatalogError> ensure_job_exists(Connection& conn, std::string_view id);
Result<std::optional<ScanJob>, CatalogError> get_job(Connection& conn, std::string_view id);
// The most recently updated jobs first (ties: larger id first); limit 1..100.
Result<std::vector<ScanJob>, CatalogError> list_jobs(Connection& conn, std::size_t limit);

inline constexpr std::size_t kMaxJobListLimit = 100;

// Every job bound to an acquisition image (its image, journal and folder may
// be on disk, however old the job), in list_jobs's order.
Result<std::vector<ScanJob>, CatalogError> list_jobs_with_images(Connection& conn);

// Every row of a prepared job query mapped; the first failing row fails all.
Result<std::vector<ScanJob>, CatalogError> collect_jobs(Statement& stmt);

}  // namespace holven::catalog
