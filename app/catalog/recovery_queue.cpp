#include "app/catalog/recovery_queue.h"

#include <iterator>
#include <unordered_set>

#include "app/catalog/jobs.h"
#include "app/catalog/result_query.h"
#include "app/catalog/results.h"
#include "app/catalog/stored_forms.h"
#include "app/catalog/white_space.h"

namespace holven::catalog {
namespace {

constexpr std::string_view kClearedColumns =
    "recovery_error = NULL, recovery_destination_path = NULL, recovery_planned_copy = NULL, "
    "recovery_claim_token = NULL, recovery_claimed_at_ms = NULL";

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
    if (changed > 0) HOLVEN_TRY(touch_job(conn, job_id));
    return changed;
  });
}

// One set-based statement over the first N rows that `selection` chooses.
Result<std::uint64_t, CatalogError> update_first_rows(Connection& conn, std::string_view job_id, std::size_t limit,
                                                      std::string_view new_state, std::string_view selection) {
  HOLVEN_TRY(check_limit(limit));
  std::string sql = "UPDATE results SET recovery_state = '" + std::string(new_state) + "', " +
                    std::string(kClearedColumns) + " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ?1 AND " +
                    std::string(selection) + " ORDER BY row_id LIMIT ?2)";
  return in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(sql));
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, static_cast<std::int64_t>(limit)));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    return static_cast<std::uint64_t>(changed);
  });
}

// --- queue_items_for_recovery ---

enum class QueueVerdict { Queue, AlreadyQueued, Unavailable };

Result<QueueVerdict, CatalogError> judge_item(Statement& lookup, std::string_view job_id, std::string_view item_id,
                                              std::int64_t& row_id) {
  lookup.reset();
  HOLVEN_TRY(lookup.bind(1, job_id));
  HOLVEN_TRY(lookup.bind(2, item_id));
  HOLVEN_TRY_ASSIGN(bool row, lookup.step());
  if (!row) return QueueVerdict::Unavailable;
  HOLVEN_TRY_ASSIGN(row_id, lookup.integer(0));
  HOLVEN_TRY_ASSIGN(bool recoverable, lookup.boolean(1));
  HOLVEN_TRY_ASSIGN(std::string word, lookup.text(2));
  lookup.reset();
  if (!recoverable) return QueueVerdict::Unavailable;
  auto state = parse_recovery_state(word);
  if (!state) return Err(invalid_data(2, StorageClass::Text, "invalid recovery state " + word));
  switch (*state) {
    case RecoveryState::NotRequested:
    case RecoveryState::Failed:
    case RecoveryState::Skipped: return QueueVerdict::Queue;
    default: return QueueVerdict::AlreadyQueued;
  }
}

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

Result<std::vector<std::int64_t>, CatalogError> pending_row_ids(Connection& conn, std::string_view job_id,
                                                                std::size_t limit) {
  HOLVEN_TRY_ASSIGN(Statement select, conn.prepare_cached(
      "SELECT row_id FROM results WHERE job_id = ?1 AND recoverable = 1 AND recovery_state = 'pending' "
      "ORDER BY row_id LIMIT ?2"));
  HOLVEN_TRY(select.bind(1, job_id));
  HOLVEN_TRY(select.bind(2, static_cast<std::int64_t>(limit)));
  std::vector<std::int64_t> ids;
  for (;;) {
    HOLVEN_TRY_ASSIGN(bool row, select.step());
    if (!row) break;
    HOLVEN_TRY_ASSIGN(std::int64_t id, select.integer(0));
    ids.push_back(id);
  }
  return ids;
}

Result<void, CatalogError> claim_rows(Connection& conn, const std::vector<std::int64_t>& row_ids,
                                      std::string_view token, std::int64_t now) {
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(
      "UPDATE results SET recovery_state = 'claimed', recovery_error = NULL, recovery_destination_path = NULL, "
      "recovery_planned_copy = NULL, recovery_claim_token = ?2, recovery_claimed_at_ms = ?3, recovery_attempts = recovery_attempts + 1 "
      "WHERE row_id = ?1 AND recovery_state = 'pending'"));
  for (std::int64_t row_id : row_ids) {
    HOLVEN_TRY(update.bind(1, row_id));
    HOLVEN_TRY(update.bind(2, token));
    HOLVEN_TRY(update.bind(3, now));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    if (changed != 1) {
      return Err(CatalogError::invalid_argument("recovery claim changed inside an immediate transaction"));
    }
  }
  return {};
}

Result<std::vector<ResultPageEntry>, CatalogError> read_back(Connection& conn,
                                                             const std::vector<std::int64_t>& row_ids) {
  HOLVEN_TRY_ASSIGN(Statement select, conn.prepare_cached(result_by_row_id_sql()));
  std::vector<ResultPageEntry> entries;
  for (std::int64_t row_id : row_ids) {
    HOLVEN_TRY_ASSIGN(auto entry, get_result_by_row_id(select, static_cast<std::uint64_t>(row_id)));
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

// --- record_recovery_outcomes ---

struct OutcomeColumns {
  std::string_view item_id;
  std::string_view state;
  std::optional<std::string> error;
  std::optional<std::string> destination;
};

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

Result<void, CatalogError> check_outcomes(const std::vector<RecoveryOutcome>& outcomes) {
  if (outcomes.size() > kMaxRecoveryBatch) {
    return Err(CatalogError::invalid_recovery_batch_size(outcomes.size(), kMaxRecoveryBatch));
  }
  std::vector<std::string_view> ids;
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

void count_applied(RecoveryOutcomeSummary& summary, const RecoveryOutcome& outcome) {
  ++summary.applied;
  if (std::holds_alternative<RecoveredOutcome>(outcome)) ++summary.recovered;
  if (std::holds_alternative<FailedOutcome>(outcome)) ++summary.failed;
  if (std::holds_alternative<SkippedOutcome>(outcome)) ++summary.skipped;
}

Result<void, CatalogError> apply_outcomes(Connection& conn, std::string_view job_id, std::string_view token,
                                          const std::vector<RecoveryOutcome>& outcomes,
                                          RecoveryOutcomeSummary& summary) {
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(
      "UPDATE results SET recovery_state = ?4, recovery_error = ?5, recovery_destination_path = ?6, "
      "recovery_planned_copy = NULL, recovery_claim_token = NULL, recovery_claimed_at_ms = NULL WHERE job_id = ?1 AND item_id = ?2 "
      "AND recovery_state = 'claimed' AND recovery_claim_token = ?3"));
  for (const RecoveryOutcome& outcome : outcomes) {
    OutcomeColumns columns = columns_of(outcome);
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, columns.item_id));
    HOLVEN_TRY(update.bind(3, token));
    HOLVEN_TRY(update.bind(4, columns.state));
    HOLVEN_TRY(update.bind(5, columns.error));
    HOLVEN_TRY(update.bind(6, columns.destination));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    if (changed == 1) {
      count_applied(summary, outcome);
    } else {
      ++summary.not_applied;
    }
  }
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

Result<std::uint64_t, CatalogError> apply_plans(Connection& conn, std::string_view job_id, std::string_view token,
                                                const std::vector<PlannedTarget>& targets) {
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(
      "UPDATE results SET recovery_destination_path = ?3, recovery_planned_copy = ?5 WHERE job_id = ?1 AND item_id = ?2 "
      "AND recovery_state = 'claimed' AND recovery_claim_token = ?4"));
  std::uint64_t planned = 0;
  for (const PlannedTarget& target : targets) {
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, target.item_id));
    HOLVEN_TRY(update.bind(3, target.path));
    HOLVEN_TRY(update.bind(4, token));
    HOLVEN_TRY(update.bind(5, target.copy));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    planned += static_cast<std::uint64_t>(changed);
  }
  return planned;
}

Result<std::uint64_t, CatalogError> apply_settled(Connection& conn, std::string_view job_id,
                                                  const std::vector<SettledPlan>& settled) {
  constexpr std::string_view kPlanned =
      " WHERE job_id = ?1 AND item_id = ?2 AND recovery_state IN ('pending', 'claimed') "
      "AND recovery_destination_path IS NOT NULL";
  HOLVEN_TRY_ASSIGN(Statement recovered, conn.prepare_cached(
      "UPDATE results SET recovery_state = 'recovered', recovery_error = NULL, recovery_destination_path = ?3, "
      "recovery_planned_copy = NULL, recovery_claim_token = NULL, recovery_claimed_at_ms = NULL" + std::string(kPlanned)));
  HOLVEN_TRY_ASSIGN(Statement dropped, conn.prepare_cached(
      "UPDATE results SET recovery_destination_path = NULL, recovery_planned_copy = NULL" + std::string(kPlanned)));
  std::uint64_t changed_rows = 0;
  for (const SettledPlan& plan : settled) {
    Statement& update = plan.recovered_path ? recovered : dropped;
    HOLVEN_TRY(update.bind(1, job_id));
    HOLVEN_TRY(update.bind(2, plan.item_id));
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
  if (item_ids.empty()) return RecoveryQueueSummary{};
  if (item_ids.size() > kMaxRecoveryBatch) {
    return Err(CatalogError::invalid_recovery_batch_size(item_ids.size(), kMaxRecoveryBatch));
  }
  if (!all_distinct(item_ids)) return Err(CatalogError::invalid_argument("recovery queue contains duplicate item ids"));
  RecoveryQueueSummary summary;
  summary.requested = item_ids.size();
  auto ran = in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY(queue_listed(conn, job_id, item_ids, summary));
    return summary.queued;
  });
  if (!ran.ok()) return Err(std::move(ran).error());
  return summary;
}

Result<std::uint64_t, CatalogError> queue_all_recoverable(Connection& conn, std::string_view job_id, std::size_t limit) {
  return update_first_rows(conn, job_id, limit, "pending", "recoverable = 1 AND recovery_state = 'not_requested'");
}

Result<std::uint64_t, CatalogError> requeue_failed_items(Connection& conn, std::string_view job_id, std::size_t limit) {
  return update_first_rows(conn, job_id, limit, "pending", "recovery_state = 'failed'");
}

Result<std::uint64_t, CatalogError> unqueue_pending_items(Connection& conn, std::string_view job_id, std::size_t limit) {
  return update_first_rows(conn, job_id, limit, "not_requested", "recovery_state = 'pending'");
}

Result<RecoveryClaimBatch, CatalogError> claim_recovery_batch(Connection& conn, std::string_view job_id,
                                                              std::string_view claim_token, std::size_t limit) {
  HOLVEN_TRY(check_token(claim_token));
  HOLVEN_TRY(check_limit(limit));
  HOLVEN_TRY_ASSIGN(std::uint64_t now_ms, catalog_now_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(std::int64_t now, to_sql_integer(now_ms, "claim time"));
  RecoveryClaimBatch batch;
  auto ran = in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY_ASSIGN(std::vector<std::int64_t> row_ids, pending_row_ids(conn, job_id, limit));
    HOLVEN_TRY(claim_rows(conn, row_ids, claim_token, now));
    HOLVEN_TRY_ASSIGN(batch.entries, read_back(conn, row_ids));
    HOLVEN_TRY_ASSIGN(batch.has_more_pending, has_pending_recoverable(conn, job_id));
    return batch.entries.size();
  });
  if (!ran.ok()) return Err(std::move(ran).error());
  return batch;
}

Result<RecoveryOutcomeSummary, CatalogError> record_recovery_outcomes(Connection& conn, std::string_view job_id,
                                                                      std::string_view claim_token,
                                                                      const std::vector<RecoveryOutcome>& outcomes) {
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

Result<std::uint64_t, CatalogError> reset_recovery_claims(Connection& conn, std::string_view job_id,
                                                          const std::optional<std::string>& claim_token,
                                                          std::optional<std::uint64_t> claimed_at_or_before,
                                                          std::size_t limit) {
  if (claim_token) HOLVEN_TRY(check_token(*claim_token));
  HOLVEN_TRY(check_limit(limit));
  return in_job_transaction(conn, job_id, [&]() -> Result<std::uint64_t, CatalogError> {
    std::string sql = "UPDATE results SET recovery_state = 'pending', " + std::string(kClearedColumns) +
                      " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ? AND recovery_state = 'claimed'";
    std::vector<SqlParam> params{std::string(job_id)};
    if (claim_token) {
      sql += " AND recovery_claim_token = ?";
      params.emplace_back(*claim_token);
    }
    if (claimed_at_or_before) {
      HOLVEN_TRY_ASSIGN(std::int64_t cutoff, to_sql_integer(*claimed_at_or_before, "claim reset cutoff"));
      sql += " AND recovery_claimed_at_ms <= ?";
      params.emplace_back(cutoff);
    }
    sql += " ORDER BY row_id LIMIT ?)";
    params.emplace_back(static_cast<std::int64_t>(limit));
    HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(sql));
    HOLVEN_TRY(bind_params(update, params));
    HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
    return static_cast<std::uint64_t>(changed);
  });
}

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

Result<std::vector<PlannedRecovery>, CatalogError> planned_recoveries(Connection& conn, std::string_view job_id,
                                                                     std::size_t limit) {
  HOLVEN_TRY(check_limit(limit));
  HOLVEN_TRY_ASSIGN(Statement select, conn.prepare(
      "SELECT item_id, recovery_destination_path, recovery_planned_copy FROM results WHERE job_id = ?1 "
      "AND recovery_state IN ('pending', 'claimed') AND recovery_destination_path IS NOT NULL "
      "ORDER BY row_id LIMIT ?2"));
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
    planned.push_back(std::move(entry));
  }
  return planned;
}

Result<std::uint64_t, CatalogError> settle_planned_recoveries(Connection& conn, std::string_view job_id,
                                                              const std::vector<SettledPlan>& settled) {
  if (settled.empty()) return 0;
  HOLVEN_TRY(check_batch(settled, [](const SettledPlan& p) { return std::string_view(p.item_id); },
                         "settled recovery plans contain duplicate item ids"));
  for (const SettledPlan& plan : settled) {
    if (plan.recovered_path && is_blank(*plan.recovered_path)) {
      return Err(CatalogError::invalid_argument("recovered destination path cannot be empty"));
    }
  }
  return in_job_transaction(conn, job_id, [&] { return apply_settled(conn, job_id, settled); });
}

Result<bool, CatalogError> has_pending_recoverable(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM results WHERE job_id = ?1 AND recoverable = 1 AND recovery_state = 'pending')"));
  HOLVEN_TRY(query.bind(1, job_id));
  HOLVEN_TRY(query.step());
  return query.boolean(0);
}

Result<RecoverySummary, CatalogError> summarize_recovery(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY(ensure_job_exists(conn, job_id));
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(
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
  constexpr int kTotals = std::size(kRecoveryTotalLabels);
  std::uint64_t totals[kTotals] = {};
  for (int i = 0; i < kTotals; ++i) {
    HOLVEN_TRY_ASSIGN(std::int64_t value, query.integer(i));
    HOLVEN_TRY_ASSIGN(totals[i], checked_non_negative(value, i, kRecoveryTotalLabels[i]));
  }
  return RecoverySummary{totals[0], totals[1], totals[2], totals[3], totals[4],
                         totals[5], totals[6], totals[7], totals[8]};
}

}  // namespace holven::catalog
