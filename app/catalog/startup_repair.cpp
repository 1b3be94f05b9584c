/*
 * Fails the jobs that are still active and deletes finished jobs that retention no longer keeps.
 * Reconciling takes one time stamp and then runs three updates in a single immediate transaction,
 * so a failure part way leaves no half-repaired state. Retention builds one condition for the due
 * jobs and uses it either in a single DELETE or in a SELECT whose jobs are offered one by one to a
 * callback.
 */
#include "app/catalog/startup_repair.h"

#include <string>

#include "app/catalog/stored_forms.h"

namespace holven::catalog {
namespace {

Result<std::int64_t, CatalogError> run(Connection& conn, const std::string& sql) {
  HOLVEN_TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  return stmt.execute();
}

// The token and time of a claim are cleared together with its state. Results in other states, such
// as recovered, do not match and stay as they are.
Result<void, CatalogError> return_claims_of_active_jobs(Connection& conn) {
  HOLVEN_TRY(run(conn,
                 "UPDATE results SET recovery_state = 'pending', recovery_claim_token = NULL, "
                 "recovery_claimed_at_ms = NULL WHERE recovery_state = 'claimed' AND job_id IN "
                 "(SELECT id FROM jobs WHERE status IN " + std::string(kActiveJobStatuses) + ")"));
  return {};
}

}  // namespace

Result<std::uint64_t, CatalogError> fail_interrupted_jobs(Connection& conn, std::int64_t now_ms) {
  // ?1 appears twice, so one bind sets both times to the same value. coalesce keeps an error
  // message the job already has.
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET status = 'failed', updated_at_ms = ?1, finished_at_ms = ?1, "
      "error_message = coalesce(error_message, ?2) WHERE status IN " + std::string(kActiveJobStatuses)));
  HOLVEN_TRY(update.bind(1, now_ms));
  HOLVEN_TRY(update.bind(2, kInterruptedJobMessage));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return static_cast<std::uint64_t>(changed);
}

Result<std::uint64_t, CatalogError> reconcile_interrupted_jobs(Connection& conn) {
  // The clock is read before the transaction begins, so a clock error returns with nothing
  // changed.
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  // Claims and acquisitions are found through the active statuses, which the
  // last step removes; the order matters.
  return in_immediate_transaction(conn, [&]() -> Result<std::uint64_t, CatalogError> {
    HOLVEN_TRY(return_claims_of_active_jobs(conn));
    HOLVEN_TRY(pause_acquisitions_of_active_jobs(conn));
    return fail_interrupted_jobs(conn, now);
  });
}

Result<std::uint64_t, CatalogError> apply_job_retention(Connection& conn, std::uint64_t cutoff_ms, std::size_t keep,
                                                       const RetentionRelease& release) {
  if (keep > kRetentionKeep) return Err(CatalogError::invalid_result_page_size(keep, kRetentionKeep));
  HOLVEN_TRY_ASSIGN(std::int64_t cutoff, to_sql_integer(cutoff_ms, "retention cutoff"));
  // A job with a bound source image is left out of the ranking as well as the deletion, so it
  // takes none of the keep places. LIMIT -1 means no limit, so OFFSET skips the newest keep jobs
  // and yields the rest: of 130 such jobs with keep 100, the 30 oldest are due. The id settles
  // equal update times.
  const std::string due =
      "status IN ('ready', 'completed', 'cancelled', 'failed') "
      "AND acquisition_image_path IS NULL AND ("
      "(finished_at_ms IS NOT NULL AND max(finished_at_ms, updated_at_ms) < ?1) "
      "OR id IN (SELECT id FROM jobs WHERE status IN ('ready', 'completed', 'cancelled', 'failed') "
      "AND acquisition_image_path IS NULL ORDER BY updated_at_ms DESC, id DESC LIMIT -1 OFFSET ?2))";
  if (!release) {
    HOLVEN_TRY_ASSIGN(Statement del, conn.prepare("DELETE FROM jobs WHERE " + due));
    HOLVEN_TRY(del.bind(1, cutoff));
    HOLVEN_TRY(del.bind(2, static_cast<std::int64_t>(keep)));
    HOLVEN_TRY_ASSIGN(std::int64_t deleted, del.execute());
    return static_cast<std::uint64_t>(deleted);
  }
  // Files of an unbound job (what a stopped start made) are named only by
  // its row: they go first, and a job whose files stay keeps its row.
  std::vector<ScanJob> jobs;
  {
    // The statement ends with this block, so no read of jobs is still open while the loop below
    // deletes from that table.
    HOLVEN_TRY_ASSIGN(Statement query, conn.prepare("SELECT " + std::string(kJobColumns) + " FROM jobs WHERE " + due));
    HOLVEN_TRY(query.bind(1, cutoff));
    HOLVEN_TRY(query.bind(2, static_cast<std::int64_t>(keep)));
    HOLVEN_TRY_ASSIGN(jobs, collect_jobs(query));
  }
  std::uint64_t deleted = 0;
  for (const ScanJob& job : jobs) {
    // A refused job is not counted and keeps its row, so a later run can offer it again.
    if (!release(job)) continue;
    HOLVEN_TRY_ASSIGN(bool gone, delete_job(conn, job.id));
    if (gone) ++deleted;
  }
  return deleted;
}

std::uint64_t retention_cutoff_ms(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The difference is signed, so an early clock gives a negative value: 10 days after the epoch
  // less 90 is -80 days, returned as 0. Cast to unsigned it would become a huge cutoff instead.
  auto cutoff = now.time_since_epoch() - seconds(kRetentionWindowSeconds);
  if (cutoff < decltype(cutoff)::zero()) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(cutoff).count());
}

}  // namespace holven::catalog
