/*
 * Stores, reads and updates rows of `jobs` through statements prepared for a single call. Reads
 * share one column list: select_jobs puts it before a WHERE or ORDER BY tail, and map_job_row
 * turns the current row into a ScanJob by column number, then derives the resume flag, which is
 * not stored. Writers bind their values, stamp the connection's clock where they record a change
 * of the job, and check the number of changed rows where one job must exist. Failures return at
 * once as a CatalogError, so a function of several statements relies on its caller's transaction
 * to undo the earlier ones.
 */
#include "app/catalog/jobs.h"

#include <string>

#include "app/catalog/stored_forms.h"
#include "app/catalog/white_space.h"
#include "platform/env.h"

namespace holven::catalog {

// The three read_job_ functions address these columns by position, from id at 0 to
// acquisition_pass at 36. A name inserted in the middle shifts every later number, so the list and
// those functions have to change together.
const std::string_view kJobColumns =
    "id, source_path, source_kind, status, created_at_ms, updated_at_ms, finished_at_ms, scanned_entries, "
    "bytes_examined, warning_count, item_count, recoverable_count, total_bytes, error_message, "
    "working_output_path, final_output_path, source_media_identity, source_media_capacity_bytes, "
    "source_volume_uuid, source_volume_capacity_bytes, output_directory_identity, output_media_identity, "
    "output_media_capacity_bytes, output_volume_uuid, output_volume_capacity_bytes, acquisition_scope, "
    "acquisition_image_path, acquisition_map_path, acquisition_artifact_identity, acquisition_source_fingerprint, "
    "acquisition_source_capacity_bytes, acquisition_source_volume_uuid, acquisition_status, "
    "acquisition_recovered_bytes, acquisition_unreadable_bytes, acquisition_pending_bytes, acquisition_pass";

namespace {

// Column readers of one job row; each names the column for its read check.
class JobRowReader {
 public:
  explicit JobRowReader(const Statement& row) : row_(row) {}

  // SQLite integers are signed, while the counters and times of ScanJob are unsigned. The value
  // passes the sign check before it becomes unsigned; column and name go along so that an error
  // can tell where it arose.
  Result<std::uint64_t, CatalogError> count(int column, std::string_view name) {
    HOLVEN_TRY_ASSIGN(std::int64_t value, row_.integer(column));
    return checked_non_negative(value, column, name);
  }
  // NULL is a legal value here and stays an empty optional, whereas count() reads through
  // integer(), which has no empty result.
  Result<std::optional<std::uint64_t>, CatalogError> optional_count(int column, std::string_view name) {
    HOLVEN_TRY_ASSIGN(auto value, row_.optional_integer(column));
    return checked_optional_non_negative(value, column, name);
  }
  // Differs from optional_count in using the positive check instead of the non-negative one. The
  // output capacities and the acquisition source capacity are read this way; the capacities of the
  // source media and source volume use optional_count.
  Result<std::optional<std::uint64_t>, CatalogError> optional_capacity(int column, std::string_view name) {
    HOLVEN_TRY_ASSIGN(auto value, row_.optional_integer(column));
    return checked_optional_positive(value, column, name);
  }
  // A word that parse_job_status does not know fails the read instead of falling back to a
  // default, so a row with an unknown status is never shown as, say, queued.
  Result<JobStatus, CatalogError> status(int column) {
    HOLVEN_TRY_ASSIGN(std::string word, row_.text(column));
    auto status = parse_job_status(word);
    if (!status) return Err(invalid_data(column, StorageClass::Text, "invalid job status " + word));
    return *status;
  }
  // NULL means the job has no acquisition and gives an empty optional; a word that is present but
  // unknown is an error. The two cases must stay apart, because resume_available_for treats the
  // empty one as nothing to resume.
  Result<std::optional<AcquisitionStatus>, CatalogError> acquisition_status(int column) {
    HOLVEN_TRY_ASSIGN(auto word, row_.optional_text(column));
    if (!word) return std::optional<AcquisitionStatus>{};
    auto status = parse_acquisition_status(*word);
    if (!status) return Err(invalid_data(column, StorageClass::Text, "invalid acquisition status " + *word));
    return std::optional<AcquisitionStatus>{*status};
  }
  Result<std::optional<std::uint8_t>, CatalogError> pass(int column) {
    HOLVEN_TRY_ASSIGN(auto value, optional_count(column, "acquisition_pass"));
    if (!value) return std::optional<std::uint8_t>{};
    // Checked before the narrowing cast: 255 passes, while 256 is refused here and would otherwise
    // wrap to pass 0.
    if (*value > 255) return Err(invalid_data(column, StorageClass::Integer, "acquisition pass exceeds u8"));
    return std::optional<std::uint8_t>{static_cast<std::uint8_t>(*value)};
  }

  const Statement& row() const { return row_; }

 private:
  // Held by reference, so the statement must outlive the reader and stay on the same row while
  // columns are read.
  const Statement& row_;
};

// Reads columns 0 to 15. The first failing column returns at once and leaves `job` partly filled;
// map_job_row then returns the error and drops that job.
Result<void, CatalogError> read_job_header(JobRowReader& r, ScanJob& job) {
  const Statement& row = r.row();
  HOLVEN_TRY_ASSIGN(job.id, row.text(0));
  HOLVEN_TRY_ASSIGN(job.source_path, row.text(1));
  HOLVEN_TRY_ASSIGN(job.source_kind, row.text(2));
  HOLVEN_TRY_ASSIGN(job.status, r.status(3));
  HOLVEN_TRY_ASSIGN(job.created_at_ms, r.count(4, "created_at_ms"));
  HOLVEN_TRY_ASSIGN(job.updated_at_ms, r.count(5, "updated_at_ms"));
  HOLVEN_TRY_ASSIGN(job.finished_at_ms, r.optional_count(6, "finished_at_ms"));
  HOLVEN_TRY_ASSIGN(job.scanned_entries, r.count(7, "scanned_entries"));
  HOLVEN_TRY_ASSIGN(job.bytes_examined, r.count(8, "bytes_examined"));
  HOLVEN_TRY_ASSIGN(job.warning_count, r.count(9, "warning_count"));
  HOLVEN_TRY_ASSIGN(job.item_count, r.count(10, "item_count"));
  HOLVEN_TRY_ASSIGN(job.recoverable_count, r.count(11, "recoverable_count"));
  HOLVEN_TRY_ASSIGN(job.total_bytes, r.count(12, "total_bytes"));
  HOLVEN_TRY_ASSIGN(job.error_message, row.optional_text(13));
  HOLVEN_TRY_ASSIGN(job.working_output_path, row.optional_text(14));
  HOLVEN_TRY_ASSIGN(job.final_output_path, row.optional_text(15));
  return {};
}

// Reads columns 16 to 24, the media, volume and directory identities with their capacities.
Result<void, CatalogError> read_job_identities(JobRowReader& r, ScanJob& job) {
  const Statement& row = r.row();
  HOLVEN_TRY_ASSIGN(job.source_media_identity, row.optional_text(16));
  HOLVEN_TRY_ASSIGN(job.source_media_capacity_bytes, r.optional_count(17, "source_media_capacity_bytes"));
  HOLVEN_TRY_ASSIGN(job.source_volume_uuid, row.optional_text(18));
  HOLVEN_TRY_ASSIGN(job.source_volume_capacity_bytes, r.optional_count(19, "source_volume_capacity_bytes"));
  HOLVEN_TRY_ASSIGN(job.output_directory_identity, row.optional_text(20));
  HOLVEN_TRY_ASSIGN(job.output_media_identity, row.optional_text(21));
  HOLVEN_TRY_ASSIGN(job.output_media_capacity_bytes, r.optional_capacity(22, "output_media_capacity_bytes"));
  HOLVEN_TRY_ASSIGN(job.output_volume_uuid, row.optional_text(23));
  HOLVEN_TRY_ASSIGN(job.output_volume_capacity_bytes, r.optional_capacity(24, "output_volume_capacity_bytes"));
  return {};
}

// Reads columns 25 to 36, the source-image binding and the progress of the acquisition.
Result<void, CatalogError> read_job_acquisition(JobRowReader& r, ScanJob& job) {
  const Statement& row = r.row();
  HOLVEN_TRY_ASSIGN(job.acquisition_scope, row.optional_text(25));
  HOLVEN_TRY_ASSIGN(job.acquisition_image_path, row.optional_text(26));
  HOLVEN_TRY_ASSIGN(job.acquisition_map_path, row.optional_text(27));
  HOLVEN_TRY_ASSIGN(job.acquisition_artifact_identity, row.optional_text(28));
  HOLVEN_TRY_ASSIGN(job.acquisition_source_fingerprint, row.optional_text(29));
  HOLVEN_TRY_ASSIGN(job.acquisition_source_capacity_bytes,
                    r.optional_capacity(30, "acquisition_source_capacity_bytes"));
  HOLVEN_TRY_ASSIGN(job.acquisition_source_volume_uuid, row.optional_text(31));
  HOLVEN_TRY_ASSIGN(job.acquisition_status, r.acquisition_status(32));
  HOLVEN_TRY_ASSIGN(job.acquisition_recovered_bytes, r.optional_count(33, "acquisition_recovered_bytes"));
  HOLVEN_TRY_ASSIGN(job.acquisition_unreadable_bytes, r.optional_count(34, "acquisition_unreadable_bytes"));
  HOLVEN_TRY_ASSIGN(job.acquisition_pending_bytes, r.optional_count(35, "acquisition_pending_bytes"));
  HOLVEN_TRY_ASSIGN(job.acquisition_pass, r.pass(36));
  return {};
}

// `tail` is pasted into the SQL as it stands. Callers pass fixed text and leave values to
// parameters such as ?1, bound afterwards.
std::string select_jobs(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kJobColumns;
  sql += " FROM jobs ";
  sql += tail;
  return sql;
}

}  // namespace

// Only a cancelled or failed job with an acquisition can qualify. For example, failed + paused
// gives true whatever the working path; failed + completed gives true without a working path and
// false with one; a job still scanning gives false even if its acquisition is paused.
bool resume_available_for(JobStatus status, std::optional<AcquisitionStatus> acquisition,
                          const std::optional<std::string>& working_output_path) {
  if (status != JobStatus::Cancelled && status != JobStatus::Failed) return false;
  if (!acquisition) return false;
  if (*acquisition == AcquisitionStatus::Paused) return true;
  // An image finished with unreadable regions counts as complete too. From then on a working path
  // means the scan of the image already has its output, so there is nothing left to resume.
  bool image_complete = *acquisition == AcquisitionStatus::Completed ||
                        *acquisition == AcquisitionStatus::CompletedWithUnreadableRegions;
  return image_complete && !working_output_path;
}

// Compares whole path components, not text: an image split into [cases, job1, disk.img] matches a
// working path of [cases, job1], but not [cases] or [cases, job10]. A missing path on either side,
// or a bound output directory, gives false.
bool working_path_is_image_workspace(const ScanJob& job) {
  if (!job.working_output_path || !job.acquisition_image_path || job.output_directory_identity) return false;
  const std::vector<std::string_view> image = platform::path_components(*job.acquisition_image_path);
  const std::vector<std::string_view> working = platform::path_components(*job.working_output_path);
  // The empty test has to come first, since end() - 1 on an empty vector is undefined.
  return !image.empty() && working == std::vector<std::string_view>(image.begin(), image.end() - 1);
}

// `row` must stand on a current row of a query that selects kJobColumns. The flag comes last
// because it depends on fields from both the header and the acquisition columns.
Result<ScanJob, CatalogError> map_job_row(const Statement& row) {
  ScanJob job;
  JobRowReader reader(row);
  HOLVEN_TRY(read_job_header(reader, job));
  HOLVEN_TRY(read_job_identities(reader, job));
  HOLVEN_TRY(read_job_acquisition(reader, job));
  // A working path that is just the image's folder is passed on as none, so a failed job with a
  // completed image still offers its resume. job.working_output_path itself keeps the stored
  // value.
  job.acquisition_resume_available =
      resume_available_for(job.status, job.acquisition_status,
                           working_path_is_image_workspace(job) ? std::nullopt : job.working_output_path);
  return job;
}

// The statement needs its parameters bound and must select kJobColumns. No rows gives an empty
// vector, not an error.
Result<std::vector<ScanJob>, CatalogError> collect_jobs(Statement& stmt) {
  std::vector<ScanJob> jobs;
  for (;;) {
    HOLVEN_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    HOLVEN_TRY_ASSIGN(ScanJob job, map_job_row(stmt));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Inserts six columns and reads the row back through get_job, so the returned job carries whatever
// the table holds for the columns not named here. Blank arguments are refused before the clock or
// the database is used.
Result<ScanJob, CatalogError> create_job(Connection& conn, std::string_view id, std::string_view source_path,
                                         std::string_view source_kind) {
  if (is_blank(id)) return Err(CatalogError::invalid_argument("job id cannot be empty"));
  if (is_blank(source_path)) return Err(CatalogError::invalid_argument("job source path cannot be empty"));
  if (is_blank(source_kind)) return Err(CatalogError::invalid_argument("job source kind cannot be empty"));
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  // ?4 is used twice, so a new job starts with equal created and updated times.
  HOLVEN_TRY_ASSIGN(Statement insert, conn.prepare(
      "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, 'queued', ?4, ?4)"));
  HOLVEN_TRY(insert.bind(1, id));
  HOLVEN_TRY(insert.bind(2, source_path));
  HOLVEN_TRY(insert.bind(3, source_kind));
  HOLVEN_TRY(insert.bind(4, now));
  HOLVEN_TRY(insert.execute());
  HOLVEN_TRY_ASSIGN(auto job, get_job(conn, id));
  if (!job) return Err(job_not_found_error(id));
  return std::move(*job);
}

// An unknown id changes no row and returns false; unlike the updates below, this is not an error.
Result<bool, CatalogError> delete_job(Connection& conn, std::string_view id) {
  HOLVEN_TRY_ASSIGN(Statement del, conn.prepare("DELETE FROM jobs WHERE id = ?1"));
  HOLVEN_TRY(del.bind(1, id));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, del.execute());
  return changed == 1;
}

// Also moves the job up in list_jobs, since updated_at_ms is set on each call.
Result<void, CatalogError> update_job_status(Connection& conn, std::string_view id, JobStatus status,
                                             const std::optional<std::string>& error_message) {
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  std::optional<std::int64_t> finished;
  if (is_terminal(status)) finished = now;
  // With ?4 NULL, a non-terminal status leaves finished_at_ms alone. Otherwise coalesce keeps an
  // existing stamp: failed at 1000 and cancelled at 2000 leaves finished_at_ms at 1000 and
  // updated_at_ms at 2000.
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET status = ?2, updated_at_ms = ?3, "
      "finished_at_ms = CASE WHEN ?4 IS NULL THEN finished_at_ms ELSE coalesce(finished_at_ms, ?4) END, "
      "error_message = ?5 WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, id));
  HOLVEN_TRY(update.bind(2, stored_word(status)));
  HOLVEN_TRY(update.bind(3, now));
  HOLVEN_TRY(update.bind(4, finished));
  HOLVEN_TRY(update.bind(5, error_message));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, id);
}

// Matching no job is a normal outcome, so the row count is ignored. updated_at_ms stays as it was,
// which keeps the job's place in the lists.
Result<void, CatalogError> pause_acquisitions_of_active_jobs(Connection& conn, std::optional<std::string_view> id) {
  HOLVEN_TRY_ASSIGN(Statement pause, conn.prepare(
      "UPDATE jobs SET acquisition_status = 'paused' WHERE acquisition_status IN ('queued', 'acquiring') "
      "AND status IN " + std::string(kActiveJobStatuses) + " AND (?1 IS NULL OR id = ?1)"));
  // Without an id, ?1 is bound as NULL and the last condition of the WHERE holds for every row.
  HOLVEN_TRY(pause.bind(1, id ? std::optional<std::string>(std::string(*id)) : std::nullopt));
  HOLVEN_TRY(pause.execute());
  return {};
}

// A scanning job whose acquisition is acquiring ends as failed and paused, the pair for which
// resume_available_for returns true. For a job no longer active neither statement matches, so the
// row stays untouched and the result is false.
Result<bool, CatalogError> fail_stopped_start(Connection& conn, std::string_view id, std::string_view message) {
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  // The pause first: it looks for the active status the second step ends.
  HOLVEN_TRY(pause_acquisitions_of_active_jobs(conn, id));
  // The status test sits in the UPDATE itself, so no separate read is needed to spare a job that
  // has already ended.
  HOLVEN_TRY_ASSIGN(Statement fail, conn.prepare(
      "UPDATE jobs SET status = 'failed', updated_at_ms = ?2, finished_at_ms = ?2, error_message = ?3 "
      "WHERE id = ?1 AND status IN " + std::string(kActiveJobStatuses)));
  HOLVEN_TRY(fail.bind(1, id));
  HOLVEN_TRY(fail.bind(2, now));
  HOLVEN_TRY(fail.bind(3, message));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, fail.execute());
  return changed > 0;
}

// The counters are totals that replace the stored ones, not amounts to add. They are converted to
// SQLite's signed integers first, so one that does not fit fails the call before anything is
// written.
Result<void, CatalogError> update_job_progress(Connection& conn, std::string_view id, std::uint64_t scanned_entries,
                                               std::uint64_t bytes_examined, std::uint64_t warning_count) {
  HOLVEN_TRY_ASSIGN(std::int64_t scanned, to_sql_integer(scanned_entries, "scanned_entries"));
  HOLVEN_TRY_ASSIGN(std::int64_t examined, to_sql_integer(bytes_examined, "bytes_examined"));
  HOLVEN_TRY_ASSIGN(std::int64_t warnings, to_sql_integer(warning_count, "warning_count"));
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET scanned_entries = ?2, bytes_examined = ?3, warning_count = ?4, updated_at_ms = ?5 "
      "WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, id));
  HOLVEN_TRY(update.bind(2, scanned));
  HOLVEN_TRY(update.bind(3, examined));
  HOLVEN_TRY(update.bind(4, warnings));
  HOLVEN_TRY(update.bind(5, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, id);
}

// Changes nothing but the update time, which brings the job forward in list_jobs.
Result<void, CatalogError> touch_job(Connection& conn, std::string_view id) {
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare("UPDATE jobs SET updated_at_ms = ?2 WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, id));
  HOLVEN_TRY(update.bind(2, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, id);
}

Result<void, CatalogError> ensure_job_exists(Connection& conn, std::string_view id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare("SELECT EXISTS(SELECT 1 FROM jobs WHERE id = ?1)"));
  HOLVEN_TRY(query.bind(1, id));
  // SELECT EXISTS yields exactly one row, holding 0 or 1, so the answer is in the column and the
  // returned row flag needs no look.
  HOLVEN_TRY(query.step());
  HOLVEN_TRY_ASSIGN(bool exists, query.boolean(0));
  if (!exists) return Err(job_not_found_error(id));
  return {};
}

// An unknown id gives an empty optional, and callers decide whether that is an error, as
// create_job does. A row that is there but fails a read check is an error.
Result<std::optional<ScanJob>, CatalogError> get_job(Connection& conn, std::string_view id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(select_jobs("WHERE id = ?1")));
  HOLVEN_TRY(query.bind(1, id));
  HOLVEN_TRY_ASSIGN(bool row, query.step());
  if (!row) return std::optional<ScanJob>{};
  HOLVEN_TRY_ASSIGN(ScanJob job, map_job_row(query));
  return std::optional<ScanJob>{std::move(job)};
}

Result<std::vector<ScanJob>, CatalogError> list_jobs(Connection& conn, std::size_t limit) {
  // Limits of 0 and 101 are refused, not clamped. The check also keeps the cast to a signed
  // integer below within range.
  if (limit < 1 || limit > kMaxJobListLimit) return Err(CatalogError::invalid_result_page_size(limit, kMaxJobListLimit));
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(select_jobs("ORDER BY updated_at_ms DESC, id DESC LIMIT ?1")));
  HOLVEN_TRY(query.bind(1, static_cast<std::int64_t>(limit)));
  return collect_jobs(query);
}

// Has no limit, unlike list_jobs, so the result grows with the number of jobs that have an image
// path.
Result<std::vector<ScanJob>, CatalogError> list_jobs_with_images(Connection& conn) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(select_jobs(
                                         "WHERE acquisition_image_path IS NOT NULL ORDER BY updated_at_ms DESC, id DESC")));
  return collect_jobs(query);
}

}  // namespace holven::catalog
