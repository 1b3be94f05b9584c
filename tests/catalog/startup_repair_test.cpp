/*
 * Sets up jobs, results and acquisitions as an earlier run could have left them, runs one repair
 * call and reads the rows back. reconcile_interrupted_jobs fails active jobs, hands back their
 * claims and pauses their acquisitions as one unit, while fail_stopped_start fails a single job
 * inside the caller's transaction. apply_job_retention deletes finished jobs by age and by rank.
 * Setup order matters: the job row comes first, then its bindings or claims, then its status, and
 * raw SQL that fixes timestamps comes last so that no later write replaces them.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/catalog/bindings.h"
#include "app/catalog/recovery_queue.h"
#include "app/catalog/startup_repair.h"
#include "tests/catalog/catalog_fixture.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

class StartupRepair : public CatalogTest {
 protected:
  // Reads the row anew on every call, so a value kept from before a repair is a snapshot to
  // compare with. The job must exist, because the optional is unwrapped without a check.
  ScanJob job(const std::string& id) { return must(get_job(conn(), id)).value(); }
  void with_status(const std::string& id, JobStatus status, std::optional<std::string> message = std::nullopt) {
    make_job(id);
    must(update_job_status(conn(), id, status, message));
  }
  // Needs an existing job row. The paths are built from the id, so two jobs in one test do not
  // share an image or map path, and the last call moves the new binding to the wanted status.
  void bind_acquisition_in(const std::string& id, AcquisitionStatus status) {
    must(bind_source_media_identity(conn(), id, std::string(64, 'a'), 4000));
    must(bind_acquisition(conn(), id,
                          {"physical_device", "/img/" + id, "/map/" + id, "art", std::string(64, 'b'), 100,
                           std::nullopt}));
    must(update_acquisition_progress(conn(), id, {status, 0, 0, 100, 0}));
  }
};

TEST_F(StartupRepair, ActiveJobsFailKeepingTheirOwnMessage) {
  with_status("scanning-with-message", JobStatus::Scanning, std::string("engine stalled"));
  with_status("queued", JobStatus::Queued);
  with_status("indexing", JobStatus::Indexing);
  with_status("ready", JobStatus::Ready);
  // Pins the times to 5 so that a fresh stamp is easy to tell from an untouched row. Only the
  // ready job gets a finish time, as the other three are still active.
  exec(conn(), "UPDATE jobs SET updated_at_ms = 5, finished_at_ms = CASE id WHEN 'ready' THEN 5 ELSE NULL END");

  // Scanning, queued and indexing count as active, which gives 3; the ready job is left out.
  EXPECT_EQ(must(reconcile_interrupted_jobs(conn())), 3u);
  ScanJob kept = job("scanning-with-message");
  EXPECT_EQ(kept.status, JobStatus::Failed);
  // A message the job already had survives, while the queued job, stored without one, receives
  // kInterruptedJobMessage.
  EXPECT_EQ(kept.error_message, "engine stalled");
  // The failure stamps both columns with the same time, so they must match exactly.
  EXPECT_EQ(kept.finished_at_ms, kept.updated_at_ms);
  EXPECT_GT(kept.updated_at_ms, 5u);
  EXPECT_EQ(job("queued").error_message, std::string(kInterruptedJobMessage));
  EXPECT_EQ(job("indexing").status, JobStatus::Failed);
  EXPECT_EQ(job("ready").status, JobStatus::Ready);
  EXPECT_EQ(job("ready").updated_at_ms, 5u);

  EXPECT_EQ(must(reconcile_interrupted_jobs(conn())), 0u);  // nothing active any more
  EXPECT_EQ(job("queued").error_message, std::string(kInterruptedJobMessage));
}

TEST_F(StartupRepair, ClaimsOfActiveJobsReturnToPending) {
  // Both jobs get the same claims and differ only in their final status, which shows that the
  // job's status decides whether a claim is returned.
  for (const char* id : {"recovering", "completed"}) {
    make_job(id);
    must(insert_results(conn(), id, make_items(3)));
    must(queue_all_recoverable(conn(), id, 1000));
    // Claims two of the three results, so one stays pending in each job.
    must(claim_recovery_batch(conn(), id, "worker", 2));
  }
  // There is no job filter, so item-0 of both jobs gets the error and path that the repair must
  // preserve.
  exec(conn(), "UPDATE results SET recovery_error = 'earlier', recovery_destination_path = '/d' "
               "WHERE item_id = 'item-0'");
  must(update_job_status(conn(), "recovering", JobStatus::Recovering, std::nullopt));
  must(update_job_status(conn(), "completed", JobStatus::Completed, std::nullopt));

  must(reconcile_interrupted_jobs(conn()));
  auto returned = must(get_result_by_item_id(conn(), "recovering", "item-0")).value().recovery;
  EXPECT_EQ(returned.state, RecoveryState::Pending);
  // The claim time and token are cleared, but the history is not: the attempt counted by the claim
  // stays at 1, and the earlier error and destination remain.
  EXPECT_FALSE(returned.claimed_at_ms);
  EXPECT_EQ(returned.attempts, 1u);
  EXPECT_EQ(returned.error, "earlier");
  EXPECT_EQ(returned.destination_path, "/d");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE recovery_claim_token IS NOT NULL "
                              "AND job_id = 'recovering'"),
            0);
  // A completed job is not active, so its two claims stay as they were.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE recovery_state = 'claimed' "
                              "AND job_id = 'completed'"),
            2);
}

TEST_F(StartupRepair, AcquisitionsOfActiveJobsPause) {
  struct Case {
    const char* id;
    JobStatus status;
    AcquisitionStatus before;
    AcquisitionStatus after;
  };
  // The first two rows pause because job and acquisition are both unfinished. The third shows that
  // a completed image stays completed under an active job, the fourth that an acquisition is left
  // alone once its job has ended.
  const Case cases[] = {
      {"acquiring", JobStatus::Scanning, AcquisitionStatus::Acquiring, AcquisitionStatus::Paused},
      {"queued", JobStatus::Queued, AcquisitionStatus::Queued, AcquisitionStatus::Paused},
      {"completed-image", JobStatus::Scanning, AcquisitionStatus::Completed, AcquisitionStatus::Completed},
      {"finished-acquiring", JobStatus::Cancelled, AcquisitionStatus::Acquiring, AcquisitionStatus::Acquiring},
  };
  for (const auto& c : cases) {
    make_job(c.id);
    bind_acquisition_in(c.id, c.before);
    // Written after the binding, so the job status of the case is the one in force when the repair
    // runs.
    must(update_job_status(conn(), c.id, c.status, std::nullopt));
  }
  must(reconcile_interrupted_jobs(conn()));
  for (const auto& c : cases) EXPECT_EQ(job(c.id).acquisition_status, c.after) << c.id;
  EXPECT_TRUE(job("acquiring").acquisition_resume_available);
}

TEST_F(StartupRepair, AFailingStepUndoesTheEarlierOnes) {
  make_job("recovering");
  must(insert_results(conn(), "recovering", make_items(2)));
  must(queue_all_recoverable(conn(), "recovering", 1000));
  // Both results are claimed, which gives the repair a claim and an acquisition to change before
  // it reaches the refused job update.
  must(claim_recovery_batch(conn(), "recovering", "worker", 2));
  bind_acquisition_in("recovering", AcquisitionStatus::Acquiring);
  must(update_job_status(conn(), "recovering", JobStatus::Recovering, std::nullopt));
  // Any writer of the file may carry triggers; here one refuses the last step.
  exec(conn(), "CREATE TRIGGER refuse_failing BEFORE UPDATE OF status ON jobs WHEN new.status = 'failed' "
               "BEGIN SELECT RAISE(ABORT, 'no failing today'); END");
  auto reconciled = reconcile_interrupted_jobs(conn());
  // The trigger's own text has to reach the caller inside the error.
  EXPECT_NE(error_text(reconciled).find("no failing today"), std::string::npos) << error_text(reconciled);
  // The failed call must leave no transaction open, or later work on this connection would run
  // inside it. The two claims, the acquisition and the job status below are all back at their
  // values from before the call.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE recovery_state = 'claimed'"), 2);
  EXPECT_EQ(job("recovering").acquisition_status, AcquisitionStatus::Acquiring);
  EXPECT_EQ(job("recovering").status, JobStatus::Recovering);
}

// A start or worker failure that arrives late: only a row still active is
// failed in its words (its acquisition paused, so its resume is offered); a
// row a cancel or a worker already ended keeps its end and its words.
TEST_F(StartupRepair, AStoppedStartFailsOnlyARowThatIsStillActive) {
  struct Case {
    const char* id;
    JobStatus status;
    std::optional<std::string> message;
    bool failed;
  };
  const Case cases[] = {
      {"scanning", JobStatus::Scanning, std::nullopt, true},
      {"queued", JobStatus::Queued, std::nullopt, true},
      {"cancelled", JobStatus::Cancelled, std::nullopt, false},
      {"failed-by-its-worker", JobStatus::Failed, std::string("the worker's own words"), false},
      {"ready", JobStatus::Ready, std::nullopt, false},
  };
  for (const auto& c : cases) {
    make_job(c.id);
    // Every case starts with a running acquisition, so a pause can come only from the call under
    // test.
    bind_acquisition_in(c.id, AcquisitionStatus::Acquiring);
    must(update_job_status(conn(), c.id, c.status, c.message));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Taken before the call so that the update time of an untouched row can be compared exactly.
    const ScanJob before = job(c.id);
    // The call runs inside a transaction opened by its caller and returns whether it failed the
    // row; false is a normal answer, not an error.
    EXPECT_EQ(must(in_immediate_transaction(conn(), [&] { return fail_stopped_start(conn(), c.id, "refused"); })),
              c.failed);
    const ScanJob after = job(c.id);
    if (c.failed) {
      EXPECT_EQ(after.status, JobStatus::Failed);
      EXPECT_EQ(after.error_message, "refused");
      EXPECT_EQ(after.acquisition_status, AcquisitionStatus::Paused);
      EXPECT_TRUE(after.finished_at_ms.has_value());
    } else {
      EXPECT_EQ(after.status, c.status);
      EXPECT_EQ(after.error_message, c.message);
      EXPECT_EQ(after.acquisition_status, AcquisitionStatus::Acquiring);
      // An unchanged update time shows that the row was not written at all, not even with the same
      // values.
      EXPECT_EQ(after.updated_at_ms, before.updated_at_ms);
    }
  }
}

TEST(RetentionCutoff, NinetyDaysBackOrZero) {
  using namespace std::chrono;
  using TimePoint = system_clock::time_point;
  // 89 days after the epoch, going back 90 days would give a negative time, so the result stops at
  // 0. A clock before the epoch gives 0 as well.
  EXPECT_EQ(retention_cutoff_ms(TimePoint{} + hours(24 * 89)), 0u);
  EXPECT_EQ(retention_cutoff_ms(TimePoint{} - hours(1)), 0u);
  // 7776000 seconds are 90 days, which leaves 12 s and 345678 us, or 12345.678 ms; the fraction is
  // dropped.
  EXPECT_EQ(retention_cutoff_ms(TimePoint{} + seconds(7776000 + 12) + microseconds(345678)), 12345u);
}

class Retention : public StartupRepair {
 protected:
  // A finished job with the given finish and update times.
  void finished(const std::string& id, std::optional<std::int64_t> finished_at, std::int64_t updated_at) {
    make_job(id);
    // The status update comes first because the SQL below then replaces the times it may have
    // stored.
    must(update_job_status(conn(), id, JobStatus::Completed, std::nullopt));
    exec(conn(), "UPDATE jobs SET updated_at_ms = " + std::to_string(updated_at) + ", finished_at_ms = " +
                     (finished_at ? std::to_string(*finished_at) : std::string("NULL")) + " WHERE id = '" + id + "'");
  }
  bool exists(const std::string& id) { return must(get_job(conn(), id)).has_value(); }
};

TEST_F(Retention, KeepsTheNewestHundredFinishedJobs) {
  for (int i = 0; i < 150; ++i) {
    char id[16];
    // Three padded digits make text order equal number order, and substr(id, 5) in the SQL below
    // reads the number back.
    std::snprintf(id, sizeof id, "job-%03d", i);
    make_job(id);
    must(update_job_status(conn(), id, JobStatus::Completed, std::nullopt));
  }
  // job-000 is the oldest, so its results and their search entries must disappear with it.
  must(insert_results(conn(), "job-000", make_items(3)));
  // Jobs 49 and 50 share an update time; of equal times the smaller id goes first.
  exec(conn(), "UPDATE jobs SET finished_at_ms = 10000, "
               "updated_at_ms = 10000 + (CAST(substr(id, 5) AS INTEGER) + 1) / 2");
  // Every finish time is 10000, above the cutoff of 1000, so rank alone decides: 150 jobs less the
  // 100 kept gives 50. Jobs 49 and 50 both get 10000 + 25, and the boundary falls between them.
  EXPECT_EQ(must(apply_job_retention(conn(), 1000, 100)), 50u);
  EXPECT_FALSE(exists("job-049"));
  EXPECT_TRUE(exists("job-050"));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM jobs"), 100);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results"), 0);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM result_search WHERE result_search MATCH 'jpg'"), 0);
}

TEST_F(Retention, DeletesOnlyFinishedJobsIdleSinceTheCutoff) {
  const std::int64_t cutoff = 1000000;
  finished("old", 10, 20);
  finished("old-without-finish-time", std::nullopt, 20);
  // Finished long ago but updated after the cutoff, so it does not count as idle.
  finished("scanned-long-ago-recovered-yesterday", 10, cutoff + 5);
  finished("recent", cutoff + 1, cutoff + 1);
  // Equal to the cutoff is not older than it, so this job stays.
  finished("finished-at-cutoff", cutoff, cutoff);
  make_job("active-and-old");
  exec(conn(), "UPDATE jobs SET updated_at_ms = 1 WHERE id = 'active-and-old'");
  finished("old-with-image", 10, 20);
  bind_acquisition_in("old-with-image", AcquisitionStatus::Completed);
  // Set again after the binding, so that the job is old by both times and its image is what keeps
  // it.
  exec(conn(), "UPDATE jobs SET updated_at_ms = 20 WHERE id = 'old-with-image'");

  // The limit of 100 exceeds the number of jobs, so age alone decides here.
  EXPECT_EQ(must(apply_job_retention(conn(), cutoff, 100)), 1u);
  EXPECT_FALSE(exists("old"));
  for (const char* id : {"old-without-finish-time", "scanned-long-ago-recovered-yesterday", "recent",
                         "finished-at-cutoff", "active-and-old", "old-with-image"}) {
    EXPECT_TRUE(exists(id)) << id;
  }
  // What is stored stays as it was.
  EXPECT_EQ(job("scanned-long-ago-recovered-yesterday").finished_at_ms, 10u);

  // By rank alone, the image job and the active job still stay.
  EXPECT_EQ(must(apply_job_retention(conn(), 0, 0)), 4u);
  // The four deleted jobs include the one without a finish time: that gap shields a job from the
  // age rule but not from the rank rule.
  EXPECT_TRUE(exists("active-and-old"));
  EXPECT_TRUE(exists("old-with-image"));
}

TEST_F(Retention, ArgumentsAreRefusedBeforeTheDatabase) {
  finished("old", 10, 20);
  EXPECT_EQ(error_text(apply_job_retention(conn(), 1000, 101)), "invalid result page size 101; expected 1..=100");
  // 2^63 is one more than the largest signed 64-bit value, so it cannot be stored as an SQLite
  // integer.
  EXPECT_EQ(error_text(apply_job_retention(conn(), std::uint64_t{1} << 63, 100)),
            "catalog value does not fit SQLite integer: retention cutoff");
  // With finish time 10 and update time 20 this job is older than the cutoff of 1000, so its
  // survival shows that the refused call deleted nothing.
  EXPECT_TRUE(exists("old"));
  EXPECT_EQ(must(apply_job_retention(conn(), 0, 100)), 0u);
}

}  // namespace
}  // namespace holven::catalog
