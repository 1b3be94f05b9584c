// Start-up repair and retention. An earlier run may have ended while jobs
// were active; right after the catalog is opened, reconcile_interrupted_jobs
// turns what it left into honest durable states, and after the accounting of
// paused source images (elsewhere) apply_job_retention deletes old finished
// jobs. Both run once, before any command or worker exists.
//
// After a successful repair no job is active, no result of a formerly active
// job is claimed, and no acquisition of a formerly active job is queued or
// acquiring. Failed jobs keep their results and recovery states.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "app/catalog/jobs.h"
#include "base/result.h"

namespace holven::catalog {

inline constexpr std::string_view kInterruptedJobMessage =
    "Holvenmarsh closed before this operation finished. Reopen the job to review durable results or retry recovery.";

inline constexpr std::size_t kRetentionKeep = 100;
inline constexpr std::int64_t kRetentionWindowSeconds = 7776000;  // 90 days

// In one transaction, in this order: claimed results of active jobs go back to
// pending; queued or acquiring acquisitions of active jobs pause; active jobs
// fail (fail_interrupted_jobs). Returns how many jobs failed.
Result<std::uint64_t, CatalogError> reconcile_interrupted_jobs(Connection& conn);
// Active jobs become failed at `now_ms`, keeping an error message they have and
// given the interruption message otherwise. Runs inside the caller's transaction.
Result<std::uint64_t, CatalogError> fail_interrupted_jobs(Connection& conn, std::int64_t now_ms);

// Called for each job retention is about to delete: false keeps the job
// (its files could not be released).
using RetentionRelease = std::function<bool(const ScanJob&)>;

// Deletes, with their results, finished jobs without a bound source image
// that either are not among the `keep` most recently updated such jobs, or
// finished before `cutoff_ms` and saw no activity since. keep is at most 100.
// With `release`, each such job is offered to it first, one at a time.
//
// Activity counts by the latest of the finish and update times: the finish
// time keeps the first terminal status, so a job scanned long ago and
// recovered from yesterday stays.
Result<std::uint64_t, CatalogError> apply_job_retention(Connection& conn, std::uint64_t cutoff_ms, std::size_t keep,
                                                       const RetentionRelease& release = {});

// `now` less 90 days in milliseconds (the sub-second part kept), or 0 when the
// clock reads less than 90 days after the epoch or before it.
std::uint64_t retention_cutoff_ms(std::chrono::system_clock::time_point now);

}  // namespace holven::catalog
