/*
 * Moves a job's rows in the results table through their recovery states: queued as pending,
 * claimed under a token, then settled as recovered, failed or skipped. The rows themselves hold
 * all of that state, and writes go through in_job_transaction, which ties the job check, the row
 * changes and the touch of the job together. A claim's token is the key to the calls that follow
 * it: outcomes and planned targets reach only rows still claimed under that token. Plans can
 * outlive a claim that is handed back, but the next claim of a row erases its plan, so plans have
 * to be settled before that.
 */
#include "app/catalog/recovery_queue.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_set>

#include "app/catalog/jobs.h"
#include "app/catalog/result_query.h"
#include "app/catalog/results.h"
#include "app/catalog/row_chunks.h"
#include "app/catalog/stored_forms.h"
#include "app/catalog/white_space.h"

namespace holven::catalog {
namespace {

// Shared by the statements that move a row to a state with no claim, plan or error left over. The
// attempts counter is deliberately not in the list, so it goes on counting claims across requeues
// and resets.
constexpr std::string_view kClearedColumns =
    "recovery_error = NULL, recovery_destination_path = NULL, recovery_planned_copy = NULL, "
    "recovery_claim_token = NULL, recovery_claimed_at_ms = NULL";

// Accepts 1 to kMaxRecoveryBatch. Zero is an error rather than an empty batch, and too large a
// limit is refused, not cut down, so a caller never mistakes a shortened batch for the size it
// asked for.
Result<void, CatalogError> check_limit(std::size_t limit) {
  if (limit < 1 || limit > kMaxRecoveryBatch) {
    return Err(CatalogError::invalid_recovery_batch_size(limit, kMaxRecoveryBatch));
  }
  return {};
}

Result<void, CatalogError> check_token(std::string_view token) {
  if (is_blank(token)) return Err(CatalogError::invalid_argument("recovery claim token cannot be empty"));
  return {};
}

// Stops at the first repeat; an empty container counts as distinct. The set holds views into
// `texts`, not copies, so the strings have to stay in place while it runs.
template <class Texts>
bool all_distinct(const Texts& texts) {
  std::unordered_set<std::string_view> seen;
  for (std::string_view text : texts) {
    if (!seen.insert(text).second) return false;
  }
  return true;
}

// Runs `body` (returning how many rows it changed) in a transaction that
// checks the job first and touches it when a row changed.
template <class Body>
Result<std::uint64_t, CatalogError> in_job_transaction(Connection& conn, std::string_view job_id, Body&& body) {
  return in_immediate_transaction(conn, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY(ensure_job_exists(conn, job_id));
    HOLVEN_TRY_ASSIGN(std::uint64_t changed, body());
    // A body that changed nothing leaves the job untouched, although the call still fails when the
    // job does not exist.
    if (changed > 0) HOLVEN_TRY(touch_job(conn, job_id));
    return changed;
  });
}

// The order of the rows a selection by recovery state takes. Ordered by
// `row_id`, a selection that names the state but not `recoverable` is read
// through the job's row order, every row of the job looked at until enough
// match (a whole job read where none do, as before every run); ordered by
// `+row_id`, it is read through the state index and only its matches sorted.
// A selection that names both reads that index in row order as it is.
constexpr std::string_view kByRowIdInState = " ORDER BY +row_id";
// For selections whose index already yields rows in row order: those naming both the state and
// `recoverable`, and those naming a single claim token. A sort would add nothing there.
constexpr std::string_view kByRowId = " ORDER BY row_id";

// One set-based statement over the first N rows that `selection` chooses.
Result<std::uint64_t, CatalogError> update_first_rows(Connection& conn, std::string_view job_id, std::size_t limit,
                                                      std::string_view new_state, std::string_view selection,
                                                      std::string_view order) {
  // The limit is checked before the transaction opens. `new_state`, `selection` and `order` become
  // part of the SQL text, so they must be fixed strings like the ones the callers here pass; only
  // the job id and the limit are bound.
  HOLVEN_TRY(check_limit(limit));
  std::string sql = "UPDATE results SET recovery_state = '" + std::string(new_state) + "', " +
                    std::string(kClearedColumns) + " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ?1 AND " +
                    std::string(selection) + std::string(order) + " LIMIT ?2)";
  // The changed rows leave the selection, because each caller's new state differs from the one it
  // selects. Calling again therefore takes the next rows: with 25 matches and a limit of 10,
  // successive calls change 10, 10, 5 and then 0.
  return in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(sql));
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, static_cast<std::int64_t>(limit)));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    return static_cast<std::uint64_t>(changed);
  });
}

// --- queue_items_for_recovery ---

enum class QueueVerdict { Queue, AlreadyQueued, Unavailable };

// Decides what queueing one item would do, without writing. `row_id` is set only when a row is
// found, and is meant to be used only with the Queue verdict. An item the job does not have and
// one that is not recoverable both come back as Unavailable.
Result<QueueVerdict, CatalogError> judge_item(Statement& lookup, std::string_view job_id, std::string_view item_id,
                                              std::int64_t& row_id) {
  // The statement is reused for each item, and the path that finds no row returns without a reset,
  // so it is made ready again here before new values are bound.
  lookup.reset();
  HOLVEN_TRY(lookup.bind(1, job_id));
  HOLVEN_TRY(lookup.bind(2, item_id));
  HOLVEN_TRY_ASSIGN(bool row, lookup.step());
  if (!row) return QueueVerdict::Unavailable;
  HOLVEN_TRY_ASSIGN(row_id, lookup.integer(0));
  HOLVEN_TRY_ASSIGN(bool recoverable, lookup.boolean(1));
  HOLVEN_TRY_ASSIGN(std::string word, lookup.text(2));
  // The row's values are already copied out, `word` as an owned string, so the read can be ended
  // here, before the caller updates the same table.
  lookup.reset();
  if (!recoverable) return QueueVerdict::Unavailable;
  auto state = parse_recovery_state(word);
  // A stored word that does not parse stops the whole call as invalid data, instead of being
  // counted as one of the verdicts. Column 2 is where the lookup selects recovery_state.
  if (!state) return Err(invalid_data(2, StorageClass::Text, "invalid recovery state " + word));
  switch (*state) {
    case RecoveryState::NotRequested:
    case RecoveryState::Failed:
    case RecoveryState::Skipped: return QueueVerdict::Queue;
    // The remaining states, which include recovered as well as pending and claimed. An item
    // recovered earlier is thus reported as already queued and is not recovered a second time.
    default: return QueueVerdict::AlreadyQueued;
  }
}

// Handles the items one at a time, because each needs its own verdict for the summary. Every item
// adds to exactly one counter, so on success queued, already_queued and unavailable sum to the
// number requested.
Result<void, CatalogError> queue_listed(Connection& conn, std::string_view job_id,
                                        const std::vector<std::string>& item_ids, RecoveryQueueSummary& summary) {
  HOLVEN_TRY_ASSIGN(Statement lookup, conn.prepare_cached(
      "SELECT row_id, recoverable, recovery_state FROM results WHERE job_id = ?1 AND item_id = ?2"));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(
      "UPDATE results SET recovery_state = 'pending', " + std::string(kClearedColumns) + " WHERE row_id = ?1"));
  for (const std::string& item_id : item_ids) {
    std::int64_t row_id = 0;
    HOLVEN_TRY_ASSIGN(QueueVerdict verdict, judge_item(lookup, job_id, item_id, row_id));
    if (verdict == QueueVerdict::Unavailable) {
      ++summary.unavailable;
    } else if (verdict == QueueVerdict::AlreadyQueued) {
      ++summary.already_queued;
    } else {
      HOLVEN_TRY(update.bind(1, row_id));
      HOLVEN_TRY(update.execute());
      ++summary.queued;
    }
  }
  return {};
}

// --- claim_recovery_batch ---

// A claim reads the first N pending rows, then claims them with one
// statement over the same choice (in the same immediate transaction, so the
// same rows); the entries are brought to what that statement wrote. A
// RETURNING clause would give them back as written, at more than the cost of
// reading and claiming them.
constexpr std::string_view kFirstPending =
    "SELECT row_id FROM results WHERE job_id = ?1 AND recoverable = 1 AND recovery_state = 'pending' "
    "ORDER BY row_id LIMIT ?2";

// Returns the claimed rows as they stand after the claim, or an empty vector, without running the
// UPDATE, when nothing is pending. It must run inside the caller's immediate transaction: the read
// and the claim choose their rows separately, and only the lack of other writers between them
// makes the choices equal. Both queries must keep the same filter, order and limit.
Result<std::vector<ResultPageEntry>, CatalogError> claim_first_pending(Connection& conn, std::string_view job_id,
                                                                       std::string_view token, std::int64_t now,
                                                                       std::size_t limit) {
  static const std::string read_sql = "SELECT " + std::string(kResultColumns) +
                                      " FROM results r WHERE r.job_id = ?1 AND r.recoverable = 1 AND "
                                      "r.recovery_state = 'pending' ORDER BY r.row_id LIMIT ?2";
  // Claiming clears the path and copy of an earlier plan along with the error, so a plan kept by
  // return_claims_keeping_plans lasts only until its row is claimed again.
  static const std::string claim_sql =
      "UPDATE results SET recovery_state = 'claimed', recovery_error = NULL, recovery_destination_path = NULL, "
      "recovery_planned_copy = NULL, recovery_claim_token = ?3, recovery_claimed_at_ms = ?4, "
      "recovery_attempts = recovery_attempts + 1 WHERE row_id IN (" + std::string(kFirstPending) + ")";
  HOLVEN_TRY_ASSIGN(Statement read, conn.prepare_cached(read_sql));
  HOLVEN_TRY(read.bind(1, job_id));
  HOLVEN_TRY(read.bind(2, static_cast<std::int64_t>(limit)));
  HOLVEN_TRY_ASSIGN(std::vector<ResultPageEntry> entries, collect_results(read));
  if (entries.empty()) return entries;
  HOLVEN_TRY_ASSIGN(Statement claim, conn.prepare_cached(claim_sql));
  HOLVEN_TRY(claim.bind(1, job_id));
  HOLVEN_TRY(claim.bind(2, static_cast<std::int64_t>(limit)));
  HOLVEN_TRY(claim.bind(3, token));
  HOLVEN_TRY(claim.bind(4, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, claim.execute());
  // Guards the agreement of the two queries. If the counts differ, the entries read earlier may
  // not be the rows claimed, and handing them out could give a caller items it does not hold.
  if (static_cast<std::size_t>(changed) != entries.size()) {
    return Err(CatalogError::invalid_argument("recovery claim changed inside an immediate transaction"));
  }
  // Repeats in memory what claim_sql wrote, so this loop has to change with that statement. A row
  // read with 2 attempts, for example, is stored with 3 and returned with 3.
  for (ResultPageEntry& entry : entries) {
    ItemRecoveryStatus& recovery = entry.recovery;
    recovery.state = RecoveryState::Claimed;
    recovery.error.reset();
    recovery.destination_path.reset();
    recovery.attempts += 1;
    recovery.claimed_at_ms = static_cast<std::uint64_t>(now);
  }
  return entries;
}

// Rows of three values each (an item id first) written a chunk per statement
// (row_chunks.h): `sql_of(size)` names the job as ?1, the claim token as ?2
// and a chunk's values from ?3 on. Returns the rows changed.
template <class Row, class SqlOf, class ValuesOf>
Result<std::uint64_t, CatalogError> update_claimed_in_chunks(Connection& conn, std::string_view job_id,
                                                             std::string_view token, const std::vector<Row>& rows,
                                                             SqlOf sql_of, ValuesOf values_of) {
  std::uint64_t changed_rows = 0;
  // Works on rows[first] to rows[first + size - 1]. The SQL text depends on the size, so chunks of
  // equal size share one cached statement while a shorter one needs its own.
  auto apply_chunk = [&](std::size_t first, std::size_t size) -> Result<void, CatalogError> {
    HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(sql_of(size)));
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, token));
    for (std::size_t i = 0; i < size; ++i) {
      // `values_of` gives a tuple of references into the row, and binding it to a const reference
      // keeps the tuple alive for this pass. The row itself must outlive the statement's use of
      // it, which `rows` ensures.
      const auto& [item_id, second, third] = values_of(rows[first + i]);
      // Parameters 1 and 2 are the job and the token, so row 0 takes 3, 4 and 5, row 1 takes 6, 7
      // and 8, and row i starts at 3 + 3i. This has to agree with the numbered_rows(rows, 3, 3)
      // call in the SQL builders.
      int at = 3 + 3 * static_cast<int>(i);
      HOLVEN_TRY(update.bind(at, item_id));
      HOLVEN_TRY(update.bind(at + 1, second));
      HOLVEN_TRY(update.bind(at + 2, third));
    }
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    // A listed item that is no longer claimed under the token matches nothing and raises no error;
    // it shows only as a total lower than rows.size().
    changed_rows += static_cast<std::uint64_t>(changed);
    return {};
  };
  HOLVEN_TRY(for_each_row_chunk(rows.size(), apply_chunk));
  return changed_rows;
}

// --- record_recovery_outcomes ---

struct OutcomeColumns {
  // A view into the outcome it was made from, so the outcome must outlive these columns. The error
  // and destination are held as copies.
  std::string_view item_id;
  std::string_view state;
  std::optional<std::string> error;
  std::optional<std::string> destination;
};

// Maps each kind of outcome to the columns it stores. A recovered item has a destination and no
// error; a failed or skipped one has no destination, and the reason for a skip goes into the error
// column.
OutcomeColumns columns_of(const RecoveryOutcome& outcome) {
  if (const auto* r = std::get_if<RecoveredOutcome>(&outcome)) {
    return {r->item_id, stored_word(RecoveryState::Recovered), std::nullopt, r->destination_path};
  }
  if (const auto* f = std::get_if<FailedOutcome>(&outcome)) {
    return {f->item_id, stored_word(RecoveryState::Failed), f->error, std::nullopt};
  }
  const auto& s = std::get<SkippedOutcome>(outcome);
  return {s.item_id, stored_word(RecoveryState::Skipped), s.reason, std::nullopt};
}

// Runs before the transaction, so one bad outcome rejects the whole list with nothing written. An
// id may not appear twice even under different kinds, since the kinds are applied by separate
// statements and the first to match would win.
Result<void, CatalogError> check_outcomes(const std::vector<RecoveryOutcome>& outcomes) {
  if (outcomes.size() > kMaxRecoveryBatch) {
    return Err(CatalogError::invalid_recovery_batch_size(outcomes.size(), kMaxRecoveryBatch));
  }
  std::vector<std::string_view> ids;
  // The temporary OutcomeColumns ends with each pass, but its item_id views the outcome, not the
  // temporary, so the collected views stay valid.
  for (const RecoveryOutcome& outcome : outcomes) ids.push_back(columns_of(outcome).item_id);
  if (!all_distinct(ids)) return Err(CatalogError::invalid_argument("recovery outcomes contain duplicate item ids"));
  for (const RecoveryOutcome& outcome : outcomes) {
    if (const auto* r = std::get_if<RecoveredOutcome>(&outcome); r && is_blank(r->destination_path)) {
      return Err(CatalogError::invalid_argument("recovered destination path cannot be empty"));
    }
    if (const auto* f = std::get_if<FailedOutcome>(&outcome); f && is_blank(f->error)) {
      return Err(CatalogError::invalid_argument("recovery error cannot be empty"));
    }
  }
  return {};
}

// Outcomes go by kind, a chunk of one kind per UPDATE over its values
// (row_chunks.h): the rows each statement changed are that kind's applied.
std::string outcomes_sql(std::string_view state, std::size_t rows) {
  // A row must still be claimed under this token to match. That shuts out late results for a claim
  // that was reset or taken over, and because the update clears the token, sending the same
  // outcome again changes nothing and counts as not applied.
  return "WITH outcome(item_id, error, destination) AS (VALUES " + numbered_rows(rows, 3, 3) +
         ") UPDATE results SET recovery_state = '" + std::string(state) +
         "', recovery_error = outcome.error, recovery_destination_path = outcome.destination, "
         "recovery_planned_copy = NULL, recovery_claim_token = NULL, recovery_claimed_at_ms = NULL FROM outcome "
         "WHERE results.job_id = ?1 AND results.item_id = outcome.item_id AND results.recovery_state = 'claimed' "
         "AND results.recovery_claim_token = ?2";
}

Result<void, CatalogError> apply_outcomes(Connection& conn, std::string_view job_id, std::string_view token,
                                          const std::vector<RecoveryOutcome>& outcomes,
                                          RecoveryOutcomeSummary& summary) {
  // One list per alternative of the variant, picked by its index. All rows of a list thus share
  // one state, which is why the state of the first row can stand for the whole chunk below.
  std::vector<OutcomeColumns> by_kind[std::variant_size_v<RecoveryOutcome>];
  for (const RecoveryOutcome& outcome : outcomes) by_kind[outcome.index()].push_back(columns_of(outcome));
  // Indexed by the same number as `by_kind`, so the counters must stay in the order of the
  // variant's alternatives. Another alternative would need its own counter here.
  std::uint64_t* applied_of_kind[] = {&summary.recovered, &summary.failed, &summary.skipped};
  for (std::size_t kind = 0; kind < std::size(by_kind); ++kind) {
    const std::vector<OutcomeColumns>& rows = by_kind[kind];
    if (rows.empty()) continue;
    HOLVEN_TRY_ASSIGN(std::uint64_t applied, update_claimed_in_chunks(
        conn, job_id, token, rows, [&](std::size_t size) { return outcomes_sql(rows.front().state, size); },
        [](const OutcomeColumns& row) { return std::tie(row.item_id, row.error, row.destination); }));
    *applied_of_kind[kind] += applied;
    summary.applied += applied;
  }
  // What is left over after the matches: with 5 outcomes submitted and 3 rows still held by the
  // token, not_applied is 2. The caller must have set `submitted` beforehand.
  summary.not_applied = summary.submitted - summary.applied;
  return {};
}

// --- planned targets ---

template <class Entries, class IdOf>
Result<void, CatalogError> check_batch(const Entries& entries, IdOf id_of, std::string_view duplicate_text) {
  if (entries.size() > kMaxRecoveryBatch) {
    return Err(CatalogError::invalid_recovery_batch_size(entries.size(), kMaxRecoveryBatch));
  }
  std::vector<std::string_view> ids;
  for (const auto& entry : entries) ids.push_back(id_of(entry));
  if (!all_distinct(ids)) return Err(CatalogError::invalid_argument(std::string(duplicate_text)));
  return {};
}

// A chunk of targets as one UPDATE over their values (row_chunks.h).
std::string plans_sql(std::size_t rows) {
  // Writes only the path and the copy; the state, token and claim time stay, so the claim goes on
  // and its outcome can still be recorded. Planning a row again replaces its earlier plan.
  return "WITH plan(item_id, path, copy) AS (VALUES " + numbered_rows(rows, 3, 3) +
         ") UPDATE results SET recovery_destination_path = plan.path, recovery_planned_copy = plan.copy FROM plan "
         "WHERE results.job_id = ?1 AND results.item_id = plan.item_id AND results.recovery_state = 'claimed' "
         "AND results.recovery_claim_token = ?2";
}

Result<std::uint64_t, CatalogError> apply_plans(Connection& conn, std::string_view job_id, std::string_view token,
                                                const std::vector<PlannedTarget>& targets) {
  return update_claimed_in_chunks(conn, job_id, token, targets, plans_sql, [](const PlannedTarget& target) {
    return std::tie(target.item_id, target.path, target.copy);
  });
}

// Settles plans without asking for a token, since a plan may sit on a pending row that has none.
// The row must be pending or claimed and still have a path; anything else is passed over
// uncounted.
Result<std::uint64_t, CatalogError> apply_resolved(Connection& conn, std::string_view job_id,
                                                   const std::vector<ResolvedPlan>& resolved) {
  // The destination column holds a planned path before recovery and the final path after it. Only
  // the state tells them apart, so a path alone would also match rows already recovered.
  constexpr std::string_view kPlanned =
      " WHERE job_id = ?1 AND item_id = ?2 AND recovery_state IN ('pending', 'claimed') "
      "AND recovery_destination_path IS NOT NULL";
  HOLVEN_TRY_ASSIGN(Statement recovered, conn.prepare_cached(
      "UPDATE results SET recovery_state = 'recovered', recovery_error = NULL, recovery_destination_path = ?3, "
      "recovery_planned_copy = NULL, recovery_claim_token = NULL, recovery_claimed_at_ms = NULL" + std::string(kPlanned)));
  // Dropping a plan leaves the state and any claim as they were: a pending row stays pending and
  // can be claimed afresh.
  HOLVEN_TRY_ASSIGN(Statement dropped, conn.prepare_cached(
      "UPDATE results SET recovery_destination_path = NULL, recovery_planned_copy = NULL" + std::string(kPlanned)));
  std::uint64_t changed_rows = 0;
  for (const ResolvedPlan& plan : resolved) {
    Statement& update = plan.recovered_path ? recovered : dropped;
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, plan.item_id));
    // Only the `recovered` statement has a third parameter; `dropped` ends at ?2.
    if (plan.recovered_path) HOLVEN_TRY(update.bind(3, *plan.recovered_path));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    changed_rows += static_cast<std::uint64_t>(changed);
  }
  return changed_rows;
}

// --- summarize_recovery ---

constexpr std::string_view kRecoveryTotalLabels[] = {
    "recoverable count", "not requested count", "pending count", "claimed count",
    "recovered count",   "failed count",        "skipped count", "recovered bytes", "pending bytes"};

}  // namespace

Result<RecoveryQueueSummary, CatalogError> queue_items_for_recovery(Connection& conn, std::string_view job_id,
                                                                    const std::vector<std::string>& item_ids) {
  // An empty list returns zero counts before the job is looked up, so it succeeds even for a job
  // that does not exist.
  if (item_ids.empty()) return RecoveryQueueSummary{};
  if (item_ids.size() > kMaxRecoveryBatch) {
    return Err(CatalogError::invalid_recovery_batch_size(item_ids.size(), kMaxRecoveryBatch));
  }
  if (!all_distinct(item_ids)) return Err(CatalogError::invalid_argument("recovery queue contains duplicate item ids"));
  RecoveryQueueSummary summary;
  summary.requested = item_ids.size();
  // The body fills `summary` by reference and returns only the number queued, which decides
  // whether the job is touched. On an error the partly filled summary is discarded.
  auto ran = in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY(queue_listed(conn, job_id, item_ids, summary));
    return summary.queued;
  });
  if (!ran.ok()) return Err(std::move(ran).error());
  return summary;
}

// Takes only rows never asked for. Failed rows need requeue_failed_items, and skipped ones have to
// be named to queue_items_for_recovery.
Result<std::uint64_t, CatalogError> queue_all_recoverable(Connection& conn, std::string_view job_id, std::size_t limit) {
  return update_first_rows(conn, job_id, limit, "pending", "recoverable = 1 AND recovery_state = 'not_requested'",
                           kByRowId);
}

Result<std::uint64_t, CatalogError> requeue_failed_items(Connection& conn, std::string_view job_id, std::size_t limit) {
  return update_first_rows(conn, job_id, limit, "pending", "recovery_state = 'failed'", kByRowIdInState);
}

Result<std::uint64_t, CatalogError> unqueue_pending_items(Connection& conn, std::string_view job_id, std::size_t limit) {
  return update_first_rows(conn, job_id, limit, "not_requested", "recovery_state = 'pending'", kByRowIdInState);
}

Result<RecoveryClaimBatch, CatalogError> claim_recovery_batch(Connection& conn, std::string_view job_id,
                                                              std::string_view claim_token, std::size_t limit) {
  HOLVEN_TRY(check_token(claim_token));
  HOLVEN_TRY(check_limit(limit));
  // The time is read once, before the transaction, so every row of a batch carries the same claim
  // time and reset_recovery_claims treats them alike when given a cutoff.
  HOLVEN_TRY_ASSIGN(std::uint64_t now_ms, catalog_now_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(std::int64_t now, to_sql_integer(now_ms, "claim time"));
  RecoveryClaimBatch batch;
  auto ran = in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY_ASSIGN(batch.entries, claim_first_pending(conn, job_id, claim_token, now, limit));
    // Asked after the claim, in the same transaction, so it sees only rows outside this batch.
    // With 5 pending rows and a limit of 3, the first call returns 3 entries and true, the next
    // returns 2 and false.
    HOLVEN_TRY_ASSIGN(batch.has_more_pending, has_pending_recoverable(conn, job_id));
    return batch.entries.size();
  });
  if (!ran.ok()) return Err(std::move(ran).error());
  return batch;
}

Result<RecoveryOutcomeSummary, CatalogError> record_recovery_outcomes(Connection& conn, std::string_view job_id,
                                                                      std::string_view claim_token,
                                                                      const std::vector<RecoveryOutcome>& outcomes) {
  // The token is checked before the empty list is let through, so a blank token is an error even
  // with no outcomes to record.
  HOLVEN_TRY(check_token(claim_token));
  if (outcomes.empty()) return RecoveryOutcomeSummary{};
  HOLVEN_TRY(check_outcomes(outcomes));
  RecoveryOutcomeSummary summary;
  summary.submitted = outcomes.size();
  auto ran = in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY(apply_outcomes(conn, job_id, claim_token, outcomes, summary));
    return summary.applied;
  });
  if (!ran.ok()) return Err(std::move(ran).error());
  return summary;
}

// Puts claimed rows back to pending and drops their plans. The two filters narrow the choice
// together when both are given; with neither, every claim of the job qualifies, up to the limit,
// including those of workers still busy, whose outcomes will then no longer match.
Result<std::uint64_t, CatalogError> reset_recovery_claims(Connection& conn, std::string_view job_id,
                                                          const std::optional<std::string>& claim_token,
                                                          std::optional<std::uint64_t> claimed_at_or_before,
                                                          std::size_t limit) {
  if (claim_token) HOLVEN_TRY(check_token(*claim_token));
  HOLVEN_TRY(check_limit(limit));
  return in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    std::string sql = "UPDATE results SET recovery_state = 'pending', " + std::string(kClearedColumns) +
                      " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ? AND recovery_state = 'claimed'";
    // The placeholders are plain `?` and bind by position, so each value must be added in the
    // order its condition is appended. With both filters the order is job, token, cutoff, limit.
    std::vector<SqlParam> params{std::string(job_id)};
    if (claim_token) {
      sql += " AND recovery_claim_token = ?";
      params.emplace_back(*claim_token);
    }
    if (claimed_at_or_before) {
      HOLVEN_TRY_ASSIGN(std::int64_t cutoff, to_sql_integer(*claimed_at_or_before, "claim reset cutoff"));
      // The cutoff is inclusive: a cutoff of 1000 takes a claim made at 1000 but not one made at
      // 1001.
      sql += " AND recovery_claimed_at_ms <= ?";
      params.emplace_back(cutoff);
    }
    // Of one token, the claim index reads them in row order.
    sql += claim_token ? kByRowId : kByRowIdInState;
    sql += " LIMIT ?)";
    params.emplace_back(static_cast<std::int64_t>(limit));
    HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(sql));
    HOLVEN_TRY(bind_params(update, params));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    return static_cast<std::uint64_t>(changed);
  });
}

// Like a reset for a single token, except that the planned path and copy stay on the row.
// planned_recoveries can then still find them on the pending row and resolve_planned_recoveries
// can settle them.
Result<std::uint64_t, CatalogError> return_claims_keeping_plans(Connection& conn, std::string_view job_id,
                                                                std::string_view claim_token, std::size_t limit) {
  HOLVEN_TRY(check_token(claim_token));
  HOLVEN_TRY(check_limit(limit));
  return in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(
        "UPDATE results SET recovery_state = 'pending', recovery_error = NULL, recovery_claim_token = NULL, "
        "recovery_claimed_at_ms = NULL WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ?1 AND "
        "recovery_state = 'claimed' AND recovery_claim_token = ?2" + std::string(kByRowId) + " LIMIT ?3)"));
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, claim_token));
    HOLVEN_TRY(update.bind(3, static_cast<std::int64_t>(limit)));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    return static_cast<std::uint64_t>(changed);
  });
}

// Stores where each claimed item is to go while the claim is held. The result counts the rows that
// took a plan; fewer than targets.size() means that some items were not claimed under this token.
Result<std::uint64_t, CatalogError> plan_recovery_targets(Connection& conn, std::string_view job_id,
                                                          std::string_view claim_token,
                                                          const std::vector<PlannedTarget>& targets) {
  HOLVEN_TRY(check_token(claim_token));
  if (targets.empty()) return 0;
  HOLVEN_TRY(check_batch(targets, [](const PlannedTarget& t) { return std::string_view(t.item_id); },
                         "planned recovery targets contain duplicate item ids"));
  for (const PlannedTarget& target : targets) {
    if (is_blank(target.path)) return Err(CatalogError::invalid_argument("planned recovery target cannot be empty"));
    if (is_blank(target.copy)) return Err(CatalogError::invalid_argument("planned recovery copy cannot be empty"));
  }
  return in_job_transaction(conn, job_id, [&] { return apply_plans(conn, job_id, claim_token, targets); });
}

// Lists open plans in row order and changes nothing, so a repeated call returns the same first
// rows until they are resolved or claimed again. It does not check the job: an unknown one gives
// an empty list.
Result<std::vector<PlannedRecovery>, CatalogError> planned_recoveries(Connection& conn, std::string_view job_id,
                                                                     std::size_t limit) {
  HOLVEN_TRY(check_limit(limit));
  HOLVEN_TRY_ASSIGN(Statement select, conn.prepare_cached(
      "SELECT item_id, recovery_destination_path, recovery_planned_copy, source_path FROM results WHERE job_id = ?1 "
      "AND recovery_state IN ('pending', 'claimed') AND recovery_destination_path IS NOT NULL" +
      std::string(kByRowIdInState) + " LIMIT ?2"));
  HOLVEN_TRY(select.bind(1, job_id));
  HOLVEN_TRY(select.bind(2, static_cast<std::int64_t>(limit)));
  std::vector<PlannedRecovery> planned;
  for (;;) {
    HOLVEN_TRY_ASSIGN(bool row, select.step());
    if (!row) break;
    PlannedRecovery entry;
    HOLVEN_TRY_ASSIGN(entry.item_id, select.text(0));
    HOLVEN_TRY_ASSIGN(entry.path, select.text(1));
    HOLVEN_TRY_ASSIGN(entry.copy, select.optional_text(2));
    HOLVEN_TRY_ASSIGN(entry.source_path, select.text(3));
    planned.push_back(std::move(entry));
  }
  return planned;
}

Result<std::uint64_t, CatalogError> resolve_planned_recoveries(Connection& conn, std::string_view job_id,
                                                               const std::vector<ResolvedPlan>& resolved) {
  if (resolved.empty()) return 0;
  HOLVEN_TRY(check_batch(resolved, [](const ResolvedPlan& p) { return std::string_view(p.item_id); },
                         "settled recovery plans contain duplicate item ids"));
  // A plan without a recovered path is valid and means that the plan is dropped; only a path that
  // is present but blank is refused.
  for (const ResolvedPlan& plan : resolved) {
    if (plan.recovered_path && is_blank(*plan.recovered_path)) {
      return Err(CatalogError::invalid_argument("recovered destination path cannot be empty"));
    }
  }
  return in_job_transaction(conn, job_id, [&] { return apply_resolved(conn, job_id, resolved); });
}

Result<bool, CatalogError> has_pending_recoverable(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare_cached(
      "SELECT EXISTS(SELECT 1 FROM results WHERE job_id = ?1 AND recoverable = 1 AND recovery_state = 'pending')"));
  HOLVEN_TRY(query.bind(1, job_id));
  // SELECT EXISTS yields exactly one row whether or not anything matches, so the result of the
  // step needs no test. An unknown job reads as false.
  HOLVEN_TRY(query.step());
  return query.boolean(0);
}

Result<RecoverySummary, CatalogError> summarize_recovery(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY(ensure_job_exists(conn, job_id));
  // Without GROUP BY the aggregates return one row even for a job with no results, where sum() is
  // NULL and coalesce makes it 0. Pending bytes use total(), which adds in floating point and
  // cannot overflow, then cap at 9.2e18, just under the largest 64-bit integer, so the cast stays
  // in range: two pending items of 6e18 bytes give 9.2e18, not 1.2e19. Very large totals are
  // therefore approximate.
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare_cached(
      "SELECT "
      "coalesce(sum(CASE WHEN recoverable = 1 THEN 1 ELSE 0 END), 0), "
      "coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'not_requested' THEN 1 ELSE 0 END), 0), "
      "coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'pending' THEN 1 ELSE 0 END), 0), "
      "coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'claimed' THEN 1 ELSE 0 END), 0), "
      "coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'recovered' THEN 1 ELSE 0 END), 0), "
      "coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'failed' THEN 1 ELSE 0 END), 0), "
      "coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'skipped' THEN 1 ELSE 0 END), 0), "
      "coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'recovered' THEN size ELSE 0 END), 0), "
      "CAST(min(total(CASE WHEN recoverable = 1 AND recovery_state = 'pending' THEN size ELSE 0 END), 9.2e18) "
      "AS INTEGER) "
      "FROM results WHERE job_id = ?1"));
  HOLVEN_TRY(query.bind(1, job_id));
  HOLVEN_TRY(query.step());
  // The label list sets how many columns are read, so labels and selected columns must match in
  // number and order; otherwise a negative value would be reported under the wrong name.
  constexpr int kTotals = std::size(kRecoveryTotalLabels);
  std::uint64_t totals[kTotals] = {};
  for (int i = 0; i < kTotals; ++i) {
    HOLVEN_TRY_ASSIGN(std::int64_t value, query.integer(i));
    HOLVEN_TRY_ASSIGN(totals[i], checked_non_negative(value, i, kRecoveryTotalLabels[i]));
  }
  // Filled by position, so the members of RecoverySummary, the selected columns and the labels all
  // have to keep one order.
  return RecoverySummary{totals[0], totals[1], totals[2], totals[3], totals[4],
                         totals[5], totals[6], totals[7], totals[8]};
}

}  // namespace holven::catalog
