// run_recovery_worker: the copying of one recovery of selected results. It
// claims the job's pending results in batches, copies each into the bound
// destination, records every outcome in the catalog and reports progress,
// re-verifying throughout what the run was bound to.
//
// Four threads: two copiers, the run's own thread, which claims and copies,
// and a second one that copies the small results of the same batch beside
// it (none on FUSE); the flusher takes every copy staged so far whenever it
// is free and makes the group durable and named, so copying never waits for
// a flush (only for a full backlog); the recorder records the outcomes of
// each group the flusher settled, in order, so the flusher never waits for
// the catalog's writes. Two helper threads, started with them and kept for
// the run, take the steps that run beside another: the next claim and each
// group's plan (one helper), each group's syncfs while the group before is
// named (the other).
//
// Invariants:
//  1. Nothing is written anywhere but into the destination directory that was
//     bound and then opened and held: every name there is reached relative to
//     that descriptor, so a path swapped for a link later cannot redirect a
//     copy (into the source or anywhere else).
//  2. The run holds a shared flock on the held directory while it copies; a
//     run that found nobody holding it removed the temporaries of dead runs.
//  3. Per flushed group, in this order: the directories are checked, each
//     copy's target path recorded with its claim (committed, the catalog's
//     log synced, while the bytes are flushed), the bytes made durable (one syncfs; an
//     fsync per file on FUSE), then each copy named (no-replace rename; a
//     copy that must move on to another name has that one recorded first),
//     then the names made durable, then every outcome recorded. Onto a file
//     system flushed whole, while groups wait, a group is named while the
//     next group's syncfs runs, and its names are made durable by the syncfs
//     after that, which starts once they are given (one journal commit per
//     group, and no rename on the flush's path); when no group waits, what
//     is flushed is named at once and one directory flush makes every name
//     durable. No copy is named before its bytes are durable and its target
//     recorded, and none is counted or recorded recovered before its name
//     is.
//  3a. So a run killed anywhere in a group leaves only copies the catalog
//     knows of, each planned with the identity of its temporary as written
//     (recover::copy_identity, which its rename keeps; on a drive that
//     numbers its files afresh at each mount, exFAT and FAT through FUSE,
//     the digest of its bytes, recover::content_identity): the next recovery
//     of the job first repairs them (repair_interrupted_copies), never
//     copies a named one again, and never takes another file of that name
//     (another job's copy made there after the kill swept the temporary, or
//     another copy the drive numbers as it once numbered this one) for it. A
//     naming cut between its reservation and its move is finished only with
//     the temporary that holds the planned bytes; on such a drive, a
//     reservation whose copy is gone is removed.
//  3b. A failed syncfs fails its group; every copy started before it
//     returned (written while the error was reported to it alone) is named
//     only after an fdatasync of its own succeeds. Where syncfs leaves the
//     disk's cache unflushed (FAT, exFAT), an fsync of the directory follows
//     it before anything is named or recorded.
//  4. A copy is recorded, or removed: nothing the run publishes goes
//     unrecorded, and a copy dropped before recording is deleted. Every
//     staged copy is flushed or discarded before the run returns.
//  5. The catalog lock is held only around a claim, a plan, a record or a
//     release, never by a thread while it copies or flushes.
//  6. Claims are returned to pending at Finish. After the failures that
//     leave a group planned for the next run (a group whose directory failed
//     its re-check, a drive gone, a catalog error, a failed output check)
//     they return with their plans kept (return_claims_keeping_plans), for
//     the next recovery to repair; only a catalog that cannot be reached
//     (a poisoned lock) leaves them claimed.
//  7. Cancel and failure act per flushed group: a cancel lets every staged
//     copy be flushed and recorded; a flusher failure discards its group and
//     everything staged behind it, and the copier stops at its next item.
//  8. The backlog is bounded (files, bytes; on FUSE the open temporaries):
//     the copiers wait while it is full. A group gathers for at most
//     kGatherMs before its flush, less once the backlog is large.
//  9. The copiers take a batch's results in the order they were claimed,
//     each with its name reserved as it is taken, so names are given in
//     claim order. The second copier takes only results smaller than a
//     write-back window (a large one waits for the run's own thread), and
//     the next batch is offered only once it has finished its last one.
//     Each copy holds its size in the space budget until it is known what
//     it wrote; a measurement of free space counts what the copies in
//     flight hold. What a copy throws on the second copier stops both and
//     is thrown by the run's own thread once neither holds the batch.
//
// States of the copier (each arrow names the step that takes it):
//
//   Start --(checks, prepare, hold, lock, start flusher)--> Claiming
//     |                                  ^  |
//     | failure            more pending  |  | claim_recovery_batch
//     v                                  |  v
//   (message)                          Copying --take, stage_copy, hand to flusher--> (next item)
//                                           |       (both copiers; copy_batch waits for the second)
//               none claimed / cancelled /  | item or flusher ends the run
//                                           v
//                   Draining (flusher empties the backlog, recorder records, both stop)
//                                           |
//                                           v
//                        Finish --reset_recovery_claims--> result | message
//                          (after a failure that keeps a group planned, or a failed output check:
//                           --return_claims_keeping_plans--> message)
//
// States of the flusher (each group passes Flushed, then Named, then
// Settled, which hands it to the recorder):
//
//   Idle --something staged, gathered--> Flushing --(check; plan and flush_staged at once; the
//     \                                     |          group flushed before named meanwhile; the
//      | closing, nothing staged           |          group named before that settled; unless a
//      v                                   |          group waits: publish_staged, flush_destination,
//     Done <-- (what is flushed named,     |          settle both)--> Idle
//               settled)                   | failure (its own or the recorder's)
//                                          v
//                                        Failed (a group named before settled; the group flushed
//                                                and not named, the group and the backlog
//                                                discarded; copier told)
//
// Runs on one blocking-pool thread plus its second copier, flusher, recorder
// and two helpers; the cancel flag may be set from any thread.
//
// Where each part lives:
//   app/jobs/recovery_worker.cpp  the run's frame: Start, the copying begun and drained, Finish
//   app/jobs/recovery/
//     run.h                       the run's shared state, by room
//     copiers.cpp                 claims, batches, the second copier (invariants 5, 8, 9)
//     flusher.cpp                 the durable naming of each group (invariants 3, 3b, 4, 7)
//     recorder.cpp                the catalog outcomes of each settled group
//     space_budget.h/.cpp         the space budget (invariant 9's measurement)
//     progress.h/.cpp             the results processed and the progress events
//     helper_thread.h/.cpp        the two helper threads
//     step_clock.h/.cpp           the time each step took, for measuring
//     interrupted_copies.h/.cpp   repair_interrupted_copies (invariant 3a)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/acquisition/source_imaging.h"
#include "app/catalog/recovery_queue.h"
#include "app/jobs/recovery/interrupted_copies.h"
#include "app/jobs/recovery/step_clock.h"
#include "app/records/events.h"
#include "app/records/replies.h"
#include "app/runtime/app_state.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/destination_checks.h"
#include "app/storage/destination_identity.h"
#include "base/result.h"

namespace holven::jobs {

// Claims go in the largest batch the queue takes: one short transaction each.
inline constexpr std::size_t kRecoveryClaimBatch = catalog::kMaxRecoveryBatch;
// Batches claimed ahead of the one being copied.
inline constexpr std::size_t kClaimsAhead = 2;
// The backlog of staged copies the flusher has not yet taken; it takes the
// whole backlog as one group.
inline constexpr std::size_t kMaxStagedFiles = 8 * catalog::kMaxRecoveryBatch;
inline constexpr std::size_t kMaxStagedOpenFiles = 256;  // FUSE keeps each temporary open until its fsync
inline constexpr std::uint64_t kMaxStagedBytes = 1ull << 30;
// How long and up to how much a group gathers before its flush starts.
inline constexpr std::uint64_t kGatherMs = 30;
inline constexpr std::size_t kGatherFiles = 1'000;
inline constexpr std::uint64_t kGatherBytes = 64ull << 20;
inline constexpr std::size_t kRecoveryReleaseBatch = 1'000;
// Copiers of a run onto a destination written through the page cache.
inline constexpr std::size_t kRecoveryCopiers = 2;
inline constexpr std::uint64_t kRecheckIntervalMs = 2'000;
inline constexpr std::uint64_t kProgressSpacingMs = 100;

inline constexpr std::string_view kBelowSafetyReserve = "The recovery destination is below its safety reserve";
inline constexpr std::string_view kNotVerifiedAfterOpening =
    "The recovery destination could not be verified after opening it";
inline constexpr std::string_view kNoFreeNaming =
    "The drive of the recovery destination will not rename a file onto a name it already holds, and has no other "
    "way to give a recovered file its name without risking replacing a file there. Choose a folder on another "
    "drive; nothing was copied";
inline constexpr std::string_view kNoThreadForRecovery =
    "The recovery could not start because the computer is out of resources. Close some programs and try again; "
    "nothing was copied";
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
  std::uint64_t total = 0;        // results pending after queueing, and the repaired ones
  // Results this recovery found already copied by a killed run of the job
  // (repair_interrupted_copies): counted processed and recovered from the
  // start, so the progress and the result count them.
  std::uint64_t repaired = 0;
  std::uint64_t total_bytes = 0;  // the bytes of the results this run copies
  storage::DestinationAccess access;  // its env is the run's OS seam
  // How many copiers copy at once where the destination allows more than one;
  // 1 copies one result after another in claim order.
  std::size_t copiers = kRecoveryCopiers;
  // Where the run adds the time of its steps (for measuring); none: a clock
  // of the run's own, read by nobody.
  std::shared_ptr<RecoveryStepClock> steps;
};

Result<records::RecoveryRunResult, std::string> run_recovery_worker(const RecoveryWorkerContext& context);

}  // namespace holven::jobs
