// A scan job's catalog row from creation to its final status, and the three
// commands over the operation registry: cancel_scan, cancel_recovery and
// delete_scan_job (all synchronous; replies are JSON booleans, failures plain
// texts).
//
// Locks: the registry mutex and the catalog mutex are never held together.
// create_scan_job and finish_scan_job hold the catalog lock across all their
// steps, so no other catalog user sees a half-made or half-finished job.
// delete_scan_job removes the job's image files without the catalog lock,
// and before the row: a failed removal leaves the row. Before the first
// bound file goes, a synced commit marks the job as no longer resumable,
// and the removals are flushed to their folders before the row goes, so a
// kill or a power cut leaves a row that can only be deleted again, never
// files that no row names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/catalog/jobs.h"
#include "app/jobs/deep_scan_plan.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"
#include "app/storage/storage_access.h"
#include "base/result.h"

namespace holven::jobs {

inline constexpr std::string_view kRunningJobNotDeletable = "A running recovery job cannot be deleted";
inline constexpr std::string_view kJobDisappeared = "Recovery job disappeared while it was being indexed";
inline constexpr std::size_t kResultBatchLimit = 1000;
// The error text of a job whose delete stopped after it began removing the
// bound image files: the job offers no resume, and deleting it again
// finishes the removal.
inline constexpr std::string_view kDeleteUnfinished =
    "Deleting this job stopped before its working image was removed. Delete it again to remove what is left";

// A queued row, then scanning, under one catalog lock. A failure of the
// second step leaves the queued row.
Result<void, std::string> create_scan_job(const shell::AppState& state, std::string_view job_id,
                                          std::string_view source_path, std::string_view source_kind);
// A start, resume or scan worker that failed: failed with `message` as the
// job's error and an acquisition it queued paused, while the row is still
// active (catalog::fail_stopped_start); a poisoned lock or a catalog error
// skips it.
void set_scan_job_status(const shell::CatalogHandle& catalog, std::string_view job_id, std::string_view message);
// Indexing, the outcome's items in batches of 1,000, the counters, then
// cancelled or ready; the stored job.
Result<catalog::ScanJob, std::string> finish_scan_job(const shell::CatalogHandle& catalog, std::string_view job_id,
                                                      const ScanOutcome& outcome);

// Whether a running scan (or recovery) of the job was found and flagged.
Result<bool, std::string> cancel_scan(const shell::AppState& state, std::string_view job_id);
Result<bool, std::string> cancel_recovery(const shell::AppState& state, std::string_view job_id);
// Whether a row was deleted; refused while the scan or its recovery runs.
// A deep scan's folder loses its run's own files (its logs, its report);
// what the scan found stays there. An analysis's cut undeletes are brought out
// first on a thread that holds `env_owner` (what keeps `access.env` alive;
// none when it lives for the process).
Result<bool, std::string> delete_scan_job(const shell::AppState& state, const storage::StorageAccess& access,
                                          std::string_view job_id,
                                          std::shared_ptr<platform::Env> env_owner = nullptr);

// Command bodies: state, then "jobId".
void cancel_scan_command(shell::Invocation call, const shell::ApplicationHandle& app);
void cancel_recovery_command(shell::Invocation call, const shell::ApplicationHandle& app);
void delete_scan_job_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::jobs
