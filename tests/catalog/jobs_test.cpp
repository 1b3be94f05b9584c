/*
 * Exercises the job operations on a freshly opened catalog that the fixture makes for each test.
 * Jobs are created and changed through the operations and read back through get_job or list_jobs,
 * so stored and returned values are checked together. Direct SQL steps in where an operation
 * cannot set the state, such as fixed timestamps or values the table would refuse. Errors are
 * compared by their exact text, by their kind, or by column and cause for rows that cannot be
 * read.
 */
#include <gtest/gtest.h>

#include "app/catalog/jobs.h"
#include "app/catalog/stored_forms.h"
#include "tests/catalog/catalog_fixture.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

class Jobs : public CatalogTest {};

// Each case also leaves the later arguments blank, so the message shows which check ran first. In
// the first case all three are blank and the id is the one named. Tabs and the no-break space
// U+00A0 count as blank.
TEST_F(Jobs, CreateRefusesBlankTextsInOrderAndWritesNothing) {
  struct Case {
    const char* id;
    const char* path;
    const char* kind;
    const char* text;
  };
  const Case cases[] = {
      {" \t", "", "", "invalid catalog argument: job id cannot be empty"},
      {"j", "\u00a0", "", "invalid catalog argument: job source path cannot be empty"},
      {"j", "/s", "   ", "invalid catalog argument: job source kind cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(create_job(conn(), c.id, c.path, c.kind)), c.text);
  // One count after the loop covers all the refused calls, since they share a catalog.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM jobs"), 0);
}

// Blankness is only a test for refusal: an id with text in it keeps its surrounding spaces, so "
// job-1 " must be looked up with them.
TEST_F(Jobs, NewJobIsQueuedWithZeroCountersAndUntrimmedTexts) {
  ScanJob job = must(create_job(conn(), " job-1 ", "/data/source", "folder"));
  EXPECT_EQ(job.id, " job-1 ");
  EXPECT_EQ(job.status, JobStatus::Queued);
  EXPECT_EQ(job.created_at_ms, job.updated_at_ms);
  // The bound also fixes the unit. A current time in seconds has ten digits and would fall far
  // below this thirteen-digit millisecond value.
  EXPECT_GT(job.created_at_ms, 1600000000000u);
  EXPECT_FALSE(job.finished_at_ms || job.error_message || job.working_output_path || job.acquisition_status);
  EXPECT_EQ(job.scanned_entries + job.item_count + job.total_bytes + job.warning_count, 0u);
  EXPECT_FALSE(job.acquisition_resume_available);
  // Comparing whole jobs checks that what create_job returned is what a later read finds in the
  // table.
  EXPECT_EQ(must(list_jobs(conn(), 10)), std::vector<ScanJob>{job});
  // Reusing an id is an error even with another path; the failure comes back as a database error,
  // not as an invalid argument.
  EXPECT_EQ(create_job(conn(), " job-1 ", "/x", "folder").error().kind(), CatalogErrorKind::Database);
}

TEST_F(Jobs, FinishTimeIsStampedOnceAndMessagesFollowTheLatestStatus) {
  make_job();
  // With the old time set to zero, the equality below cannot be met by a creation time left over
  // in updated_at_ms.
  exec(conn(), "UPDATE jobs SET updated_at_ms = 0");
  must(update_job_status(conn(), "job-1", JobStatus::Ready, std::nullopt));
  auto ready = must(get_job(conn(), "job-1")).value();
  ASSERT_TRUE(ready.finished_at_ms.has_value());
  EXPECT_EQ(*ready.finished_at_ms, ready.updated_at_ms);

  exec(conn(), "UPDATE jobs SET finished_at_ms = 5");  // tell the first stamp from later times
  must(update_job_status(conn(), "job-1", JobStatus::Failed, std::string("disk vanished")));
  auto failed = must(get_job(conn(), "job-1")).value();
  EXPECT_EQ(failed.finished_at_ms, 5u);
  EXPECT_EQ(failed.error_message, "disk vanished");

  // Going back to an unfinished status keeps the first finish time, but passing no message clears
  // the one stored by the failure.
  must(update_job_status(conn(), "job-1", JobStatus::Scanning, std::nullopt));
  auto scanning = must(get_job(conn(), "job-1")).value();
  EXPECT_EQ(scanning.status, JobStatus::Scanning);
  EXPECT_EQ(scanning.finished_at_ms, 5u);
  EXPECT_FALSE(scanning.error_message);
}

// A missing job is an error for the calls that need one. For get_job it is an empty optional and
// for delete_job it is false, so callers must test the value as well as the Result.
TEST_F(Jobs, UnknownIdsAreNotFound) {
  EXPECT_EQ(error_text(update_job_status(conn(), "ghost", JobStatus::Ready, std::nullopt)),
            "catalog job not found: ghost");
  EXPECT_EQ(error_text(update_job_progress(conn(), "ghost", 1, 2, 3)), "catalog job not found: ghost");
  EXPECT_EQ(error_text(touch_job(conn(), "ghost")), "catalog job not found: ghost");
  EXPECT_EQ(error_text(ensure_job_exists(conn(), "ghost")), "catalog job not found: ghost");
  EXPECT_FALSE(must(get_job(conn(), "ghost")).has_value());
  EXPECT_FALSE(must(delete_job(conn(), "ghost")));
}

TEST_F(Jobs, ProgressIsStoredAndRangeCheckedInOrder) {
  make_job();
  must(update_job_progress(conn(), "job-1", 10, 4096, 2));
  auto job = must(get_job(conn(), "job-1")).value();
  EXPECT_EQ(job.scanned_entries, 10u);
  EXPECT_EQ(job.bytes_examined, 4096u);
  EXPECT_EQ(job.warning_count, 2u);

  // 2^63 is one more than the largest signed 64-bit integer SQLite can store. Each call below
  // makes one more leading argument valid, so the name in the message moves on by one and shows
  // the order of the checks.
  const std::uint64_t big = 1ull << 63;
  EXPECT_EQ(error_text(update_job_progress(conn(), "job-1", big, big, big)),
            "catalog value does not fit SQLite integer: scanned_entries");
  EXPECT_EQ(error_text(update_job_progress(conn(), "job-1", 1, big, big)),
            "catalog value does not fit SQLite integer: bytes_examined");
  EXPECT_EQ(error_text(update_job_progress(conn(), "job-1", 1, 1, big)),
            "catalog value does not fit SQLite integer: warning_count");
  // The range check comes before the job is looked up.
  EXPECT_EQ(error_text(update_job_progress(conn(), "ghost", big, 0, 0)),
            "catalog value does not fit SQLite integer: scanned_entries");
}

// Creates 105 jobs, more than the largest page of 100, so the size check also proves that the list
// is cut.
TEST_F(Jobs, ListIsNewestFirstTiesByLargerIdAndBounded) {
  for (int i = 0; i < 105; ++i) make_job("job-" + std::to_string(1000 + i));
  // Takes the time from the id: substr starts at character 5, so 'job-1003' gets 1003 and the
  // times run from 1000 to 1104.
  exec(conn(), "UPDATE jobs SET updated_at_ms = CAST(substr(id, 5) AS INTEGER)");
  // Two equal times above all others put the tie at the top: job-1007 before job-1003 by id, then
  // job-1104 with the highest remaining time.
  exec(conn(), "UPDATE jobs SET updated_at_ms = 5000 WHERE id IN ('job-1003', 'job-1007')");
  auto jobs = must(list_jobs(conn(), 100));
  ASSERT_EQ(jobs.size(), 100u);
  EXPECT_EQ(jobs[0].id, "job-1007");
  EXPECT_EQ(jobs[1].id, "job-1003");
  EXPECT_EQ(jobs[2].id, "job-1104");
  EXPECT_EQ(must(list_jobs(conn(), 1)).size(), 1u);
  EXPECT_EQ(error_text(list_jobs(conn(), 101)), "invalid result page size 101; expected 1..=100");
  EXPECT_EQ(error_text(list_jobs(conn(), 0)), "invalid result page size 0; expected 1..=100");
}

TEST_F(Jobs, ResumeFlagFollowsStatusAcquisitionAndOutput) {
  struct Case {
    JobStatus status;
    std::optional<AcquisitionStatus> acquisition;
    bool has_working_path;
    bool expected;
  };
  // Among these cases only cancelled or failed jobs can resume. A completed acquisition counts
  // while there is no working path, whereas a paused one resumes even with a path.
  const Case cases[] = {
      {JobStatus::Cancelled, AcquisitionStatus::Completed, false, true},
      {JobStatus::Cancelled, AcquisitionStatus::Completed, true, false},
      {JobStatus::Failed, AcquisitionStatus::Paused, true, true},
      {JobStatus::Failed, AcquisitionStatus::CompletedWithUnreadableRegions, false, true},
      {JobStatus::Failed, AcquisitionStatus::Failed, false, false},
      {JobStatus::Failed, AcquisitionStatus::Acquiring, false, false},
      {JobStatus::Ready, AcquisitionStatus::Paused, false, false},
      {JobStatus::Scanning, AcquisitionStatus::Paused, false, false},
      {JobStatus::Failed, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> path;
    if (c.has_working_path) path = "/w";
    EXPECT_EQ(resume_available_for(c.status, c.acquisition, path), c.expected)
        << stored_word(c.status) << " " << (c.acquisition ? stored_word(*c.acquisition) : "none");
  }
}

// Rows that only a writer bypassing the CHECK constraints could leave.
TEST_F(Jobs, RowsFailingReadChecksFailTheWholeRead) {
  // Only job b is damaged. The list must fail because of it, while reading a on its own must still
  // work.
  make_job("a");
  make_job("b");
  exec(conn(), "PRAGMA ignore_check_constraints = ON");
  // The binding triggers still hold, so bound columns are written whole.
  const std::string output =
      "working_output_path = '/w', output_directory_identity = 'windows:1:2', output_media_identity = '" +
      std::string(64, 'a') + "', output_volume_uuid = '123e4567-e89b-12d3-a456-426614174000', "
      "output_volume_capacity_bytes = 1, ";
  // The volume UUID stays unset because the binding trigger refuses one for a physical device.
  // Status and pass are left out so that each case can supply them.
  const std::string acquisition =
      "source_media_identity = '" + std::string(64, 'a') + "', source_media_capacity_bytes = 9, "
      "acquisition_scope = 'physical_device', acquisition_image_path = '/i', acquisition_map_path = '/m', "
      "acquisition_artifact_identity = 'x', acquisition_source_fingerprint = '" + std::string(64, 'b') + "', "
      "acquisition_source_capacity_bytes = 9, acquisition_recovered_bytes = 0, acquisition_unreadable_bytes = 0, "
      "acquisition_pending_bytes = 9, ";
  struct Case {
    std::string update;
    // Zero-based position in the job column list: id is 0, so status is 3 and created_at_ms is 4.
    int column;
    const char* cause;
  };
  const Case cases[] = {
      {"status = 'Ready'", 3, "invalid job status Ready"},
      {"created_at_ms = -1", 4, "negative created_at_ms"},
      {"finished_at_ms = -3", 6, "negative finished_at_ms"},
      {output + "output_media_capacity_bytes = 0", 22, "non-positive output_media_capacity_bytes"},
      {acquisition + "acquisition_pass = 0, acquisition_status = 'Paused'", 32, "invalid acquisition status Paused"},
      {acquisition + "acquisition_status = 'queued', acquisition_pass = 300", 36, "acquisition pass exceeds u8"},
      {acquisition + "acquisition_status = 'queued', acquisition_pass = -1", 36, "negative acquisition_pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // The savepoint gives every case a sound row to start from. A bad status left behind at column
    // 3 could otherwise be reported in place of the later columns.
    exec(conn(), "SAVEPOINT s; UPDATE jobs SET " + c.update + " WHERE id = 'b'");
    auto listed = list_jobs(conn(), 10);
    ASSERT_FALSE(listed.ok());
    const CatalogError& e = listed.error();
    EXPECT_EQ(e.database_error().column, c.column);
    EXPECT_EQ(e.database_error().message, c.cause);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text has this prefix.
    EXPECT_EQ(e.text().rfind("catalog database error: ", 0), 0u);
    EXPECT_FALSE(get_job(conn(), "b").ok());
    EXPECT_TRUE(get_job(conn(), "a").ok());
    exec(conn(), "ROLLBACK TO s; RELEASE s");
  }
  // SQLite keeps text that cannot be turned into a number as text, so the read meets a value of
  // the wrong type, not one out of range.
  exec(conn(), "UPDATE jobs SET scanned_entries = 'many' WHERE id = 'b'");
  EXPECT_EQ(get_job(conn(), "b").error().kind(), CatalogErrorKind::Database);
}

}  // namespace
}  // namespace holven::catalog
