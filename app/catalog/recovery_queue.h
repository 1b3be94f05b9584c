// The recovery queue: the recovery columns of `results` moved through their
// states by a recovery run.
//
//   not_requested, failed, skipped --queue_items_for_recovery--> pending
//   not_requested --queue_all_recoverable--> pending
//   failed --requeue_failed_items--> pending
//   pending --unqueue_pending_items--> not_requested
//   pending --claim_recovery_batch (token; attempts + 1)--> claimed
//   claimed --record_recovery_outcomes (same token)--> recovered | failed | skipped
//   claimed --reset_recovery_claims--> pending
//   claimed --return_claims_keeping_plans (same token)--> pending, with its planned target if any
//   claimed --plan_recovery_targets (same token)--> claimed, with its planned target
//   pending, claimed with a planned target --resolve_planned_recoveries--> recovered,
//                                                  or the same state without it
//
// A planned target is the path a copy will be named at, recorded in
// recovery_destination_path with the copy's identity in recovery_planned_copy
// before the copy's group is flushed, so that a run killed between naming its
// copies and recording them leaves a trace of them: the next run resolves each
// one by what it finds on disk. Wherever the path is cleared, so is the
// identity. A claimed or pending row holds a destination path only as such a
// plan (start-up repair and return_claims_keeping_plans keep it when they
// return a claim to pending); every other move to pending or claimed clears
// it.
//
// 'recovered' is never left; attempts count claims and never decrease. Only
// recoverable rows are queued by selection or claimed. Where a limit N
// chooses rows, they are the first N by row id; N lies in 1..1000.
//
// Every writer checks its arguments first, then runs in one BEGIN IMMEDIATE
// transaction: the job must exist, the statements run, the job's update time
// moves when a row changed, and any failure rolls everything back. A group's
// rows are written by a statement per chunk of rows, not one per row; the
// log is copied back at the catalog's usual spacing, so a power cut takes
// no more of a run's plans and outcomes than of any other writes. The claim
// token makes claims exclusive: only its holder records outcomes for, or
// selectively returns, its rows; an outcome that finds no row claimed under
// its token is counted as not applied, so a late outcome cannot overwrite a
// newer state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "app/catalog/result_records.h"
#include "base/result.h"

namespace holven::catalog {

inline constexpr std::size_t kMaxRecoveryBatch = 1000;

struct RecoveredOutcome {
  std::string item_id;
  std::string destination_path;
};
struct FailedOutcome {
  std::string item_id;
  std::string error;
};
// Where a copy will be named (native bytes, as on disk) and what proves a
// file there is that copy (recover::copy_identity), kept as given.
struct PlannedTarget {
  std::string item_id;
  std::string path;
  std::string copy;
};
// A result whose copy an interrupted run planned.
struct PlannedRecovery {
  std::string item_id;
  std::string path;  // the planned target, native bytes
  std::optional<std::string> copy;  // none: planned by a build that kept no proof
  std::string source_path;          // the result's file, which its copy was read from
};
// The copy at the planned target was found to be the planned one: recorded recovered at
// `recovered_path`; without it, the plan is dropped and the result copied again.
struct ResolvedPlan {
  std::string item_id;
  std::optional<std::string> recovered_path;
};
struct SkippedOutcome {
  std::string item_id;
  std::optional<std::string> reason;
};
using RecoveryOutcome = std::variant<RecoveredOutcome, FailedOutcome, SkippedOutcome>;

// requested = queued + already_queued + unavailable.
struct RecoveryQueueSummary {
  std::uint64_t requested = 0;
  std::uint64_t queued = 0;          // moved to pending
  std::uint64_t already_queued = 0;  // found pending, claimed or recovered
  std::uint64_t unavailable = 0;     // no such item, or not recoverable

  bool operator==(const RecoveryQueueSummary&) const = default;
};

struct RecoveryClaimBatch {
  std::vector<ResultPageEntry> entries;  // ascending cursor, as they stand after the claim
  bool has_more_pending = false;
};

// submitted = applied + not_applied; applied = recovered + failed + skipped.
struct RecoveryOutcomeSummary {
  std::uint64_t submitted = 0;
  std::uint64_t applied = 0;
  std::uint64_t recovered = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t not_applied = 0;

  bool operator==(const RecoveryOutcomeSummary&) const = default;
};

// Counts over the job's recoverable results, in total and per state.
struct RecoverySummary {
  std::uint64_t recoverable = 0;
  std::uint64_t not_requested = 0;
  std::uint64_t pending = 0;
  std::uint64_t claimed = 0;
  std::uint64_t recovered = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t recovered_bytes = 0;
  // The bytes of the pending ones: what a run about to start copies. Summed
  // as a real number and held below 2^63, so a catalog of absurd sizes gives
  // a large figure rather than an overflow error.
  std::uint64_t pending_bytes = 0;

  bool operator==(const RecoverySummary&) const = default;
};

// An empty list returns zeros without looking at the job.
Result<RecoveryQueueSummary, CatalogError> queue_items_for_recovery(Connection& conn, std::string_view job_id,
                                                                    const std::vector<std::string>& item_ids);
Result<std::uint64_t, CatalogError> queue_all_recoverable(Connection& conn, std::string_view job_id, std::size_t limit);
Result<std::uint64_t, CatalogError> requeue_failed_items(Connection& conn, std::string_view job_id, std::size_t limit);
Result<std::uint64_t, CatalogError> unqueue_pending_items(Connection& conn, std::string_view job_id, std::size_t limit);
Result<RecoveryClaimBatch, CatalogError> claim_recovery_batch(Connection& conn, std::string_view job_id,
                                                              std::string_view claim_token, std::size_t limit);
// An empty list returns zeros without looking at the job.
Result<RecoveryOutcomeSummary, CatalogError> record_recovery_outcomes(Connection& conn, std::string_view job_id,
                                                                      std::string_view claim_token,
                                                                      const std::vector<RecoveryOutcome>& outcomes);
// Returns claims to pending: of one token only when given, and only those
// claimed at or before the cutoff when given.
Result<std::uint64_t, CatalogError> reset_recovery_claims(Connection& conn, std::string_view job_id,
                                                          const std::optional<std::string>& claim_token,
                                                          std::optional<std::uint64_t> claimed_at_or_before,
                                                          std::size_t limit);
// Returns the claims of one token to pending with their planned targets
// kept: the results of a run that ended early wait again, and the copies it
// planned stay for the next recovery to resolve. Returns how many rows moved.
Result<std::uint64_t, CatalogError> return_claims_keeping_plans(Connection& conn, std::string_view job_id,
                                                                std::string_view claim_token, std::size_t limit);
// Records each target on its row, claimed under `claim_token`; returns how
// many rows took theirs. At most kMaxRecoveryBatch targets, distinct item ids,
// no blank path or copy (InvalidRecoveryBatchSize, InvalidArgument).
Result<std::uint64_t, CatalogError> plan_recovery_targets(Connection& conn, std::string_view job_id,
                                                          std::string_view claim_token,
                                                          const std::vector<PlannedTarget>& targets);
// The first `limit` pending or claimed results of the job that hold a
// planned target, by row id.
Result<std::vector<PlannedRecovery>, CatalogError> planned_recoveries(Connection& conn, std::string_view job_id,
                                                                     std::size_t limit);
// Resolves planned results (still pending or claimed with a plan): recovered,
// token and claim time cleared; or only the plan cleared. Returns how many
// rows changed. At most kMaxRecoveryBatch, distinct item ids.
Result<std::uint64_t, CatalogError> resolve_planned_recoveries(Connection& conn, std::string_view job_id,
                                                               const std::vector<ResolvedPlan>& resolved);
Result<bool, CatalogError> has_pending_recoverable(Connection& conn, std::string_view job_id);
Result<RecoverySummary, CatalogError> summarize_recovery(Connection& conn, std::string_view job_id);

}  // namespace holven::catalog
