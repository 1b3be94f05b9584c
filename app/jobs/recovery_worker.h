// run_recovery_worker: the copying of one recovery of selected results. It
// claims the job's pending results in batches, copies each into the bound
// destination, records every outcome in the catalog and reports progress,
// re-verifying throughout what the run was bound to.
//
// Invariants:
//  1. Nothing is written anywhere but into the destination directory that was
//     bound and then opened and held: every name there is reached relative to
//     that descriptor, so a path swapped for a link later cannot redirect a
//     copy (into the source or anywhere else).
//  2. The run holds a shared flock on the held directory while it copies; a
//     run that found nobody holding it removed the temporaries of dead runs.
//  3. Per batch: bytes are durable (one syncfs; an fsync per file on FUSE)
//     before any copy gets its name, and the names (one directory flush)
//     before the catalog records them recovered.
//  4. A copy is recorded, or removed: nothing the run publishes goes
//     unrecorded, and a copy dropped before recording is deleted.
//  5. The catalog lock is held only around a claim, a record or a release,
//     never while copying.
//  6. Claims are returned to pending at Finish, except after the failures
//     that leave them for the next run (a batch whose directory failed its
//     re-check, a poisoned lock, a catalog error, a failed output check).
//
// States (each arrow names the step that takes it):
//
//   Start --(checks, prepare, hold, lock)--> Claiming --claim_recovery_batch--> Copying
//     |                                        ^  |                              |
//     | failure                  more pending  |  | none claimed / cancelled     | stage_copy per item
//     v                                        |  v                              v
//   (message)                  Recording <----------------------------- Publishing
//                           record_recovery_outcomes       flush_staged, publish_staged,
//                                  |                       flush_destination
//                                  v
//                      Finish --reset_recovery_claims--> result | message
//
// Runs on one blocking-pool thread; the cancel flag may be set from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/acquisition/source_imaging.h"
#include "app/jobs/operation_registry.h"
#include "app/records/events.h"
#include "app/records/replies.h"
#include "app/shell/app_state.h"
#include "app/storage/destination_checks.h"
#include "app/storage/destination_identity.h"
#include "src/core/result.h"

namespace holven::jobs {

inline constexpr std::size_t kRecoveryClaimBatch = 128;
inline constexpr std::size_t kRecoveryReleaseBatch = 1'000;
inline constexpr std::uint64_t kRecheckIntervalMs = 2'000;
inline constexpr std::uint64_t kProgressSpacingMs = 100;

inline constexpr std::string_view kBelowSafetyReserve = "The recovery destination is below its safety reserve";
inline constexpr std::string_view kNotVerifiedAfterOpening =
    "The recovery destination could not be verified after opening it";
inline constexpr std::string_view kBudgetExceeded =
    "The recovered file exceeded the verified destination space budget";

struct RecoveryWorkerContext {
  std::function<void(const records::RecoveryProgressEvent&)> emit;
  RecoveryDestinationIdentity destination;  // bound from "destinationPath"
  std::string destination_path;             // its canonical path
  std::string job_id;
  // Quick jobs: the live source's identity and health, checked again.
  std::function<Result<void, std::string>()> check_source;
  // Deep jobs: the verified output directory, and the resolution of a stored
  // carved-file path to the file inside it that is read.
  std::optional<RecoveryDestinationIdentity> output;
  std::function<Result<std::string, std::string>(const std::string& stored)> resolve_carved;
  std::optional<storage::SourceMediaBinding> source_media;
  std::optional<std::string> scanned_source_root;
  CancelFlag cancel;
  shell::CatalogHandle catalog;
  std::uint64_t total = 0;        // results pending after queueing
  std::uint64_t total_bytes = 0;  // the job's byte total
  storage::DestinationAccess access;  // its env is the run's OS seam
};

Result<records::RecoveryRunResult, std::string> run_recovery_worker(const RecoveryWorkerContext& context);

}  // namespace holven::jobs
