/*
 * Checks how catalog result rows move through recovery states: queued to pending, claimed under a
 * token, then settled as recovered, failed or skipped, or handed back to pending. The tests share
 * a fixture that seeds one job, call the queue functions through its connection, and read the
 * effects back both through the returned summaries and by direct SQL. Order matters inside a test,
 * because an outcome or a planned target applies just to rows that the same token has claimed, and
 * claims need rows queued beforehand. Refusals are compared by their exact error text, so
 * rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include "app/catalog/recovery_queue.h"
#include "app/catalog/startup_repair.h"
#include "tests/catalog/catalog_fixture.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

// Each test starts with job-1 and six results of 100 bytes, of which item-4 is not recoverable.
// That is why queueing the whole job yields five rows and why claims skip from item-3 to item-5.
class RecoveryQueue : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    make_job("job-1");
    auto items = make_items(6);  // item-0 .. item-5, sizes 100
    items[4].recoverable = false;
    must(insert_results(conn(), "job-1", items));
  }
  // The lookup is by item id alone, not by job, so ids must stay distinct across jobs within a
  // test. The job-2 test uses its own id prefix for this reason.
  std::string state_of(const std::string& item) {
    return query_text(conn(), "SELECT recovery_state FROM results WHERE item_id = '" + item + "'").value();
  }
  // Plants an old timestamp on the jobs, so that a later read of 1 proves the call in between left
  // the job row alone, and a larger value proves it wrote.
  void set_updated_at(std::int64_t ms) { exec(conn(), "UPDATE jobs SET updated_at_ms = " + std::to_string(ms)); }
  std::int64_t updated_at() { return query_int(conn(), "SELECT updated_at_ms FROM jobs WHERE id = 'job-1'"); }
  std::vector<std::string> ids_of(const RecoveryClaimBatch& batch) {
    std::vector<std::string> ids;
    for (const auto& entry : batch.entries) ids.push_back(entry.item.id);
    return ids;
  }
};

TEST_F(RecoveryQueue, QueueingExplicitIdsClassifiesEachId) {
  // The second CASE has no ELSE, so recovery_error becomes NULL for the other rows, while the
  // first keeps their state through its ELSE.
  exec(conn(),
       "UPDATE results SET recovery_state = CASE item_id WHEN 'item-1' THEN 'recovered' WHEN 'item-2' THEN 'pending' "
       "WHEN 'item-3' THEN 'failed' ELSE recovery_state END, recovery_error = CASE item_id WHEN 'item-3' THEN 'boom' "
       "END");
  set_updated_at(1);
  auto summary = must(queue_items_for_recovery(conn(), "job-1", {"item-0", "item-1", "item-2", "item-3", "item-4",
                                                                  "nope"}));
  // Six ids were given and two were queued: item-0, which was fresh, and item-3, which had failed.
  // The remaining four split two and two between the last fields. The call with item-0 alone
  // further down shows that an id already pending counts in the third field.
  EXPECT_EQ(summary, (RecoveryQueueSummary{6, 2, 2, 2}));
  EXPECT_EQ(state_of("item-0"), "pending");
  EXPECT_EQ(state_of("item-3"), "pending");
  // Queueing a failed item again wipes its old error, so a pending row doesn't carry the message
  // of an earlier attempt.
  EXPECT_EQ(query_text(conn(), "SELECT recovery_error FROM results WHERE item_id = 'item-3'"), std::nullopt);
  EXPECT_EQ(state_of("item-1"), "recovered");
  EXPECT_EQ(state_of("item-4"), "not_requested");
  EXPECT_GT(updated_at(), 1);

  set_updated_at(1);
  EXPECT_EQ(must(queue_items_for_recovery(conn(), "job-1", {"item-0"})), (RecoveryQueueSummary{1, 0, 1, 0}));
  EXPECT_EQ(updated_at(), 1);  // nothing changed, job untouched
}

TEST_F(RecoveryQueue, QueueArgumentsAreRefusedBeforeAnything) {
  // An empty list returns a zero summary before the job is looked up, so even an unknown job gives
  // no error here. With one id in the list the same job is refused.
  EXPECT_EQ(must(queue_items_for_recovery(conn(), "ghost", {})), RecoveryQueueSummary{});
  EXPECT_EQ(error_text(queue_items_for_recovery(conn(), "job-1", {"item-0", "item-0"})),
            "invalid catalog argument: recovery queue contains duplicate item ids");
  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back("id-" + std::to_string(i));
  EXPECT_EQ(error_text(queue_items_for_recovery(conn(), "job-1", many)),
            "invalid recovery batch size 1001; expected 1..=1000");
  EXPECT_EQ(error_text(queue_items_for_recovery(conn(), "ghost", {"a"})), "catalog job not found: ghost");
  EXPECT_EQ(state_of("item-0"), "not_requested");
  // The three bulk operations share one signature, which lets a single loop check them. Unlike the
  // explicit id list, they refuse a size of 0, and the accepted range includes both ends, 1 and
  // 1000.
  for (auto* op : {queue_all_recoverable, requeue_failed_items, unqueue_pending_items}) {
    EXPECT_EQ(error_text(op(conn(), "job-1", 0)), "invalid recovery batch size 0; expected 1..=1000");
    EXPECT_EQ(error_text(op(conn(), "job-1", 1001)), "invalid recovery batch size 1001; expected 1..=1000");
    EXPECT_EQ(error_text(op(conn(), "ghost", 1)), "catalog job not found: ghost");
  }
}

TEST_F(RecoveryQueue, ClaimsTakeTheLowestPendingRowsUnderOneToken) {
  must(queue_all_recoverable(conn(), "job-1", 1000));
  // Takes item-0 out of the queue by hand, so the lowest pending row is item-1 and the claim can't
  // pass by simply starting at the first row of the job.
  exec(conn(), "UPDATE results SET recovery_state = 'not_requested' WHERE item_id = 'item-0'");

  RecoveryClaimBatch first = must(claim_recovery_batch(conn(), "job-1", "worker-a", 2));
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"item-1", "item-2"}));
  // Two of the four pending rows were taken, so item-3 and item-5 still wait.
  EXPECT_TRUE(first.has_more_pending);
  for (const auto& entry : first.entries) {
    EXPECT_EQ(entry.recovery.state, RecoveryState::Claimed);
    EXPECT_EQ(entry.recovery.attempts, 1u);
    EXPECT_TRUE(entry.recovery.claimed_at_ms.has_value());
  }
  EXPECT_EQ(query_text(conn(), "SELECT recovery_claim_token FROM results WHERE item_id = 'item-1'"), "worker-a");

  RecoveryClaimBatch second = must(claim_recovery_batch(conn(), "job-1", "worker-b", 10));
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{"item-3", "item-5"}));  // item-4 is not recoverable
  EXPECT_FALSE(second.has_more_pending);

  // A claim that finds no pending rows is not an error: it gives an empty batch and leaves the
  // job's timestamp as it was.
  set_updated_at(1);
  RecoveryClaimBatch none = must(claim_recovery_batch(conn(), "job-1", "worker-c", 10));
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.has_more_pending);
  EXPECT_EQ(updated_at(), 1);
}

TEST_F(RecoveryQueue, ClaimArgumentsAreChecked) {
  // U+3000 is the ideographic space, so the blank check has to know Unicode whitespace and not
  // just the ASCII kind.
  EXPECT_EQ(error_text(claim_recovery_batch(conn(), "job-1", " \u3000", 1)),
            "invalid catalog argument: recovery claim token cannot be empty");
  EXPECT_EQ(error_text(claim_recovery_batch(conn(), "job-1", "t", 0)),
            "invalid recovery batch size 0; expected 1..=1000");
  EXPECT_EQ(error_text(claim_recovery_batch(conn(), "job-1", "t", 1001)),
            "invalid recovery batch size 1001; expected 1..=1000");
  EXPECT_EQ(error_text(claim_recovery_batch(conn(), "ghost", "t", 1)), "catalog job not found: ghost");
}

TEST_F(RecoveryQueue, OutcomesApplyOnlyUnderTheClaimingToken) {
  must(queue_all_recoverable(conn(), "job-1", 1000));
  must(claim_recovery_batch(conn(), "job-1", "mine", 3));     // item-0..2
  must(claim_recovery_batch(conn(), "job-1", "theirs", 1));   // item-3
  std::vector<RecoveryOutcome> outcomes = {
      RecoveredOutcome{"item-0", "/dest/item-0.jpg"},
      FailedOutcome{"item-1", "read error"},
      SkippedOutcome{"item-2", std::nullopt},
      RecoveredOutcome{"item-3", "/dest/stolen.jpg"},  // another token's claim
      FailedOutcome{"unknown", "x"},
  };
  auto summary = must(record_recovery_outcomes(conn(), "job-1", "mine", outcomes));
  // Five outcomes were given: three applied, one each recovered, failed and skipped, and two not
  // applied. Those two are item-3, held by the other token, and the unknown id. Neither makes the
  // call fail, so a caller has to look at the count to notice them.
  EXPECT_EQ(summary, (RecoveryOutcomeSummary{5, 3, 1, 1, 1, 2}));
  auto recovered = must(get_result_by_item_id(conn(), "job-1", "item-0")).value().recovery;
  EXPECT_EQ(recovered.state, RecoveryState::Recovered);
  EXPECT_EQ(recovered.destination_path, "/dest/item-0.jpg");
  // Settling ends the claim, so its time is cleared along with the change of state.
  EXPECT_FALSE(recovered.claimed_at_ms);
  auto failed = must(get_result_by_item_id(conn(), "job-1", "item-1")).value().recovery;
  EXPECT_EQ(failed.error, "read error");
  EXPECT_FALSE(failed.destination_path);
  EXPECT_EQ(state_of("item-2"), "skipped");
  EXPECT_EQ(state_of("item-3"), "claimed");

  // A late outcome for a claim that was since returned changes nothing.
  must(reset_recovery_claims(conn(), "job-1", std::nullopt, std::nullopt, 1000));
  // The reset above had neither token nor cutoff, so it returned the last open claim, item-3. The
  // token here is the one that held it, yet the outcome is refused because the row is no longer
  // claimed.
  auto late = must(record_recovery_outcomes(conn(), "job-1", "theirs", {RecoveredOutcome{"item-3", "/d"}}));
  EXPECT_EQ(late.not_applied, 1u);
  EXPECT_EQ(state_of("item-3"), "pending");
}

TEST_F(RecoveryQueue, OutcomeListsAreCheckedWhole) {
  must(queue_all_recoverable(conn(), "job-1", 1000));
  // Claims item-0 and item-1, so that the lists below fail for their contents and not for want of
  // a claim.
  must(claim_recovery_batch(conn(), "job-1", "t", 2));
  struct Case {
    std::vector<RecoveryOutcome> outcomes;
    std::string text;
  };
  // Each list opens with a valid outcome for item-0 and goes wrong at the second entry, which
  // would expose a function that writes as it validates.
  const Case cases[] = {
      {{RecoveredOutcome{"item-0", "/d"}, RecoveredOutcome{"item-1", " "}},
       "invalid catalog argument: recovered destination path cannot be empty"},
      {{RecoveredOutcome{"item-0", "/d"}, FailedOutcome{"item-1", "\t"}},
       "invalid catalog argument: recovery error cannot be empty"},
      {{RecoveredOutcome{"item-0", "/d"}, SkippedOutcome{"item-0", "again"}},
       "invalid catalog argument: recovery outcomes contain duplicate item ids"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(record_recovery_outcomes(conn(), "job-1", "t", c.outcomes)), c.text);
  // Still claimed after three refused lists: the valid first entry was not written in any of them.
  EXPECT_EQ(state_of("item-0"), "claimed");
  // The token is checked even when there is nothing to record. With a good token, an empty list
  // returns zeros without looking for the job, as the next check shows.
  EXPECT_EQ(error_text(record_recovery_outcomes(conn(), "job-1", "", {})),
            "invalid catalog argument: recovery claim token cannot be empty");
  EXPECT_EQ(must(record_recovery_outcomes(conn(), "ghost", "t", {})), RecoveryOutcomeSummary{});
  // These 1001 entries all carry the same id, yet the error is about the size, so the size check
  // comes before the one for duplicates.
  std::vector<RecoveryOutcome> many(1001, SkippedOutcome{"x", std::nullopt});
  EXPECT_EQ(error_text(record_recovery_outcomes(conn(), "job-1", "t", many)),
            "invalid recovery batch size 1001; expected 1..=1000");
  // A skip reason may be anything, blanks included.
  auto skipped = must(record_recovery_outcomes(conn(), "job-1", "t", {SkippedOutcome{"item-0", std::string(" ")}}));
  EXPECT_EQ(skipped.skipped, 1u);
}

TEST_F(RecoveryQueue, ResetReturnsClaimsByTokenCutoffOrAll) {
  must(queue_all_recoverable(conn(), "job-1", 1000));
  must(claim_recovery_batch(conn(), "job-1", "a", 2));  // item-0, item-1
  must(claim_recovery_batch(conn(), "job-1", "b", 2));  // item-2, item-3
  // Crosses claim times with tokens: each token holds one row claimed at 100 and one at 200, so
  // neither filter alone can pass for the two combined.
  exec(conn(), "UPDATE results SET recovery_claimed_at_ms = 100 WHERE item_id IN ('item-0', 'item-2')");
  exec(conn(), "UPDATE results SET recovery_claimed_at_ms = 200 WHERE item_id IN ('item-1', 'item-3')");

  // Token and cutoff must both match, and the cutoff includes its own value. At 100 with token b
  // that leaves item-2: item-0 has the right time but the wrong token, and item-3 was claimed
  // later, at 200.
  EXPECT_EQ(must(reset_recovery_claims(conn(), "job-1", std::string("b"), std::uint64_t{100}, 1000)), 1u);
  EXPECT_EQ(state_of("item-2"), "pending");
  EXPECT_EQ(must(reset_recovery_claims(conn(), "job-1", std::string("a"), std::nullopt, 1000)), 2u);
  EXPECT_EQ(state_of("item-3"), "claimed");
  // With no token and no cutoff, claims of whatever owner are returned, up to the limit. Just
  // item-3 is left by now.
  EXPECT_EQ(must(reset_recovery_claims(conn(), "job-1", std::nullopt, std::nullopt, 1)), 1u);
  EXPECT_EQ(state_of("item-3"), "pending");

  // The limit of 0 is wrong as well, but the blank token is reported first.
  EXPECT_EQ(error_text(reset_recovery_claims(conn(), "job-1", std::string(" "), std::nullopt, 0)),
            "invalid catalog argument: recovery claim token cannot be empty");
  // 2^63 is one more than the largest signed 64-bit integer SQLite can store, so the cutoff is
  // refused rather than wrapped to a negative time.
  EXPECT_EQ(error_text(reset_recovery_claims(conn(), "job-1", std::nullopt, std::uint64_t{1} << 63, 10)),
            "catalog value does not fit SQLite integer: claim reset cutoff");
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(RecoveryQueue, FullRunLeavesNothingQueuedAndSummariesAddUp) {
  // A limit of 2 queues part of the job, the next call takes the other three recoverable rows, and
  // a return of 0 tells a caller that nothing is left to queue.
  EXPECT_EQ(must(queue_all_recoverable(conn(), "job-1", 2)), 2u);
  EXPECT_EQ(must(queue_all_recoverable(conn(), "job-1", 1000)), 3u);
  EXPECT_EQ(must(queue_all_recoverable(conn(), "job-1", 1000)), 0u);
  EXPECT_TRUE(must(has_pending_recoverable(conn(), "job-1")));
  must(claim_recovery_batch(conn(), "job-1", "t", 3));
  must(record_recovery_outcomes(conn(), "job-1", "t",
                                {RecoveredOutcome{"item-0", "/d/0"}, FailedOutcome{"item-1", "e"},
                                 SkippedOutcome{"item-2", std::string("exists")}}));
  RecoverySummary mid = must(summarize_recovery(conn(), "job-1"));
  // Of five recoverable rows, item-3 and item-5 are still pending, which gives the 200 pending
  // bytes at the end, and the three claimed rows have settled, one in each way.
  EXPECT_EQ(mid, (RecoverySummary{5, 0, 2, 0, 1, 1, 1, 100, 200}));
  // Sizes no disk has sum to a figure held below 2^63, not an overflow.
  exec(conn(), "UPDATE results SET size = 4611686018427387904 WHERE job_id = 'job-1'");
  // Each size is 2^62, so the two pending rows add up to exactly 2^63, one past the signed 64-bit
  // range. The total is held at 9.2e18 instead, which still fits.
  EXPECT_EQ(must(summarize_recovery(conn(), "job-1")).pending_bytes, 9'200'000'000'000'000'000u);
  exec(conn(), "UPDATE results SET size = 100 WHERE job_id = 'job-1'");

  // The failed item-1 joins the two rows already pending, which is why the next call takes three
  // out of the queue. Recovered and skipped rows stay settled.
  EXPECT_EQ(must(requeue_failed_items(conn(), "job-1", 1000)), 1u);
  EXPECT_EQ(must(unqueue_pending_items(conn(), "job-1", 1000)), 3u);
  EXPECT_FALSE(must(has_pending_recoverable(conn(), "job-1")));
  RecoverySummary end = must(summarize_recovery(conn(), "job-1"));
  EXPECT_EQ(end, (RecoverySummary{5, 3, 0, 0, 1, 0, 1, 100, 0}));
  EXPECT_EQ(error_text(summarize_recovery(conn(), "ghost")), "catalog job not found: ghost");
}

TEST_F(RecoveryQueue, AttemptsCountEveryClaim) {
  must(queue_items_for_recovery(conn(), "job-1", {"item-0"}));
  for (int round = 1; round <= 3; ++round) {
    auto batch = must(claim_recovery_batch(conn(), "job-1", "t" + std::to_string(round), 5));
    // Stops the test if the batch is empty, since the next line reads its first entry.
    ASSERT_EQ(batch.entries.size(), 1u);
    EXPECT_EQ(batch.entries[0].recovery.attempts, static_cast<std::uint64_t>(round));
    // Returning the claim makes the row claimable for the next round but must not reset its
    // attempt count, which reaches 3 on the last one.
    must(reset_recovery_claims(conn(), "job-1", "t" + std::to_string(round), std::nullopt, 5));
  }
}

// A planned target rides on its claim: only the claiming token sets it, it
// survives the start-up repair's return to pending, settling records it
// recovered or drops it, and queueing or claiming anew clears it.
TEST_F(RecoveryQueue, PlannedTargetsFollowTheirClaimUntilSettled) {
  must(queue_all_recoverable(conn(), "job-1", 1000));
  must(claim_recovery_batch(conn(), "job-1", "mine", 3));  // item-0..2
  // The byte 0xE9 on its own is not valid UTF-8, so this path shows whether names that aren't text
  // survive storage. The escape ends at the dot; a hex digit in that place would be read as part
  // of it.
  std::vector<PlannedTarget> targets = {{"item-0", "/dest/caf\xe9.jpg", "2049:12:1700000000123456789:100"},
                                        {"item-1", "/dest/b.jpg", "2049:13:1700000000123456789:100"},
                                        {"item-2", "/dest/c.jpg", "2049:14:1700000000123456789:100"},
                                        {"item-3", "/dest/pending.jpg", "2049:15:1700000000123456789:100"}};
  EXPECT_EQ(must(plan_recovery_targets(conn(), "job-1", "theirs", targets)), 0u);
  EXPECT_EQ(must(plan_recovery_targets(conn(), "job-1", "mine", targets)), 3u);  // item-3 is not claimed
  EXPECT_EQ(error_text(plan_recovery_targets(conn(), "job-1", "mine", {{"item-0", " ", "1:2:3:4"}})),
            "invalid catalog argument: planned recovery target cannot be empty");
  EXPECT_EQ(error_text(plan_recovery_targets(conn(), "job-1", "mine", {{"item-0", "/a", ""}})),
            "invalid catalog argument: planned recovery copy cannot be empty");
  EXPECT_EQ(error_text(plan_recovery_targets(conn(), "job-1", "mine",
                                             {{"item-0", "/a", "1:2:3:4"}, {"item-0", "/b", "1:2:3:4"}})),
            "invalid catalog argument: planned recovery targets contain duplicate item ids");
  // Puts the job in the state of an interrupted recovery, so the repair on the next line has
  // claims to return to pending.
  exec(conn(), "UPDATE jobs SET status = 'recovering'");
  must(reconcile_interrupted_jobs(conn()));

  std::vector<PlannedRecovery> planned = must(planned_recoveries(conn(), "job-1", 1000));
  ASSERT_EQ(planned.size(), 3u);
  // The plans read back are the first ones, so the refused calls above replaced nothing.
  EXPECT_EQ(planned[0].item_id, "item-0");
  EXPECT_EQ(planned[0].path, "/dest/caf\xe9.jpg");  // native bytes, as named on disk
  EXPECT_EQ(planned[0].copy, "2049:12:1700000000123456789:100");
  // A plan an earlier build made has a path and no copy: it reads as such.
  exec(conn(), "UPDATE results SET recovery_planned_copy = NULL WHERE item_id = 'item-2'");
  EXPECT_EQ(must(planned_recoveries(conn(), "job-1", 1000))[2].copy, std::nullopt);
  EXPECT_EQ(state_of("item-0"), "pending");

  // A path settles item-0 as recovered, and no path drops the plan of item-1, which stays pending.
  // The destination stored is the one passed here, with U+FFFD in place of the raw byte, not the
  // planned bytes. The count is 2 because item-3 has no plan to settle.
  EXPECT_EQ(must(resolve_planned_recoveries(conn(), "job-1", {{"item-0", "/dest/caf\uFFFD.jpg"}, {"item-1", {}},
                                                             {"item-3", "/dest/pending.jpg"}})),
            2u);
  auto recovered = must(get_result_by_item_id(conn(), "job-1", "item-0")).value().recovery;
  EXPECT_EQ(recovered.state, RecoveryState::Recovered);
  EXPECT_EQ(recovered.destination_path, "/dest/caf\uFFFD.jpg");
  auto dropped = must(get_result_by_item_id(conn(), "job-1", "item-1")).value().recovery;
  EXPECT_EQ(dropped.state, RecoveryState::Pending);
  EXPECT_FALSE(dropped.destination_path);
  EXPECT_EQ(state_of("item-3"), "pending");  // never planned: settling leaves it alone
  // What remains is item-2, which still counts as planned by its path although its copy was set to
  // NULL above.
  ASSERT_EQ(must(planned_recoveries(conn(), "job-1", 1000)).size(), 1u);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE recovery_planned_copy IS NOT NULL"), 0);

  // A new claim of the last planned one clears its plan.
  must(claim_recovery_batch(conn(), "job-1", "next", 1000));
  EXPECT_TRUE(must(planned_recoveries(conn(), "job-1", 1000)).empty());
}

// A run that ended early returns its own claims to pending, plans and all:
// nothing of it reads as being copied, another run's claims stay, and the
// copies it planned are still there to settle.
TEST_F(RecoveryQueue, ClaimsOfARunThatEndedEarlyWaitAgainWithTheirPlans) {
  must(queue_all_recoverable(conn(), "job-1", 1000));
  must(claim_recovery_batch(conn(), "job-1", "ended", 3));  // item-0..2
  must(claim_recovery_batch(conn(), "job-1", "other", 1));  // item-3
  must(plan_recovery_targets(conn(), "job-1", "ended", {{"item-1", "/dest/b.jpg", "ABCD-1234:sha256:100:00ff"}}));

  // The limit caps a single call, so the three claims come back as 2, then 1, then 0. A caller can
  // repeat until it gets 0.
  EXPECT_EQ(must(return_claims_keeping_plans(conn(), "job-1", "ended", 2)), 2u);
  EXPECT_EQ(must(return_claims_keeping_plans(conn(), "job-1", "ended", 1000)), 1u);
  EXPECT_EQ(must(return_claims_keeping_plans(conn(), "job-1", "ended", 1000)), 0u);

  for (const char* item : {"item-0", "item-1", "item-2"}) EXPECT_EQ(state_of(item), "pending") << item;
  EXPECT_EQ(state_of("item-3"), "claimed");
  std::vector<PlannedRecovery> planned = must(planned_recoveries(conn(), "job-1", 1000));
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].item_id, "item-1");
  EXPECT_EQ(planned[0].path, "/dest/b.jpg");
  EXPECT_EQ(planned[0].copy, "ABCD-1234:sha256:100:00ff");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE recovery_claim_token = 'ended'"), 0);
  EXPECT_EQ(error_text(return_claims_keeping_plans(conn(), "job-1", " ", 10)),
            "invalid catalog argument: recovery claim token cannot be empty");
  EXPECT_FALSE(conn().in_transaction());
}

// A group is claimed, planned and recorded by a statement per chunk of rows:
// each row of a group that spans several chunks (250 + 10 + 1 + 1 + 1 here)
// takes its own values, whatever its place, and the first rows by row id are
// the ones a limit chooses.
TEST_F(RecoveryQueue, GroupsSpanningChunksGiveEveryRowItsOwnValues) {
  make_job("job-2");
  must(insert_results(conn(), "job-2", make_items(300, "big-item-")));
  // Repeats until a call queues nothing, so the test doesn't depend on one call covering all 300
  // rows.
  while (must(queue_all_recoverable(conn(), "job-2", 1000)) > 0) {
  }
  // Two rows near the start leave the queue and come back: the claim takes
  // the lowest pending rows by row id all the same.
  EXPECT_EQ(must(unqueue_pending_items(conn(), "job-2", 2)), 2u);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE job_id = 'job-2' AND recovery_state = "
                              "'not_requested' AND item_id IN ('big-item-0', 'big-item-1')"),
            2);
  must(queue_items_for_recovery(conn(), "job-2", {"big-item-0", "big-item-1"}));

  RecoveryClaimBatch batch = must(claim_recovery_batch(conn(), "job-2", "group", 263));
  ASSERT_EQ(batch.entries.size(), 263u);
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    EXPECT_EQ(batch.entries[i].item.id, "big-item-" + std::to_string(i));
    EXPECT_EQ(batch.entries[i].recovery.state, RecoveryState::Claimed);
    // Cursors must rise strictly, so the batch is in order and no row appears twice.
    if (i > 0) {
      EXPECT_LT(batch.entries[i - 1].cursor, batch.entries[i].cursor);
    }
  }
  EXPECT_TRUE(batch.has_more_pending);

  std::vector<PlannedTarget> targets;
  std::vector<RecoveryOutcome> outcomes;
  // Each row's values carry its own index or id, so a value bound to the wrong row of a chunk
  // shows up in the SQL checks below.
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    const std::string& id = batch.entries[i].item.id;
    targets.push_back({id, "/dest/" + id, "1:2:3:" + std::to_string(i)});
    if (i % 3 == 0) outcomes.push_back(RecoveredOutcome{id, "/dest/" + id});
    if (i % 3 == 1) outcomes.push_back(FailedOutcome{id, "error of " + id});
    if (i % 3 == 2) outcomes.push_back(SkippedOutcome{id, std::nullopt});
  }
  // The last entry, index 262, would have been a failure since 262 % 3 is 1. Replacing it leaves
  // 88 recovered, 87 failed and 87 skipped, and big-item-262 gets no outcome at all.
  outcomes.back() = RecoveredOutcome{"big-item-299", "/dest/not-claimed"};  // still pending: not applied
  EXPECT_EQ(must(plan_recovery_targets(conn(), "job-2", "group", targets)), 263u);
  // SQLite's substr counts from 1 and the prefix "big-item-" has nine characters, so position 10
  // is where the number starts. While a row is claimed, its planned path sits in
  // recovery_destination_path.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE job_id = 'job-2' AND recovery_planned_copy = "
                              "'1:2:3:' || (CAST(substr(item_id, 10) AS INTEGER)) AND recovery_destination_path = "
                              "'/dest/' || item_id"),
            263);

  auto summary = must(record_recovery_outcomes(conn(), "job-2", "group", outcomes));
  EXPECT_EQ(summary, (RecoveryOutcomeSummary{263, 262, 88, 87, 87, 1}));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE job_id = 'job-2' AND recovery_state = 'recovered' "
                              "AND recovery_destination_path = '/dest/' || item_id AND recovery_planned_copy IS NULL"),
            88);
  // A failed row must lose its planned path, or the column would name a destination for an item
  // that was not recovered.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE job_id = 'job-2' AND recovery_state = 'failed' "
                              "AND recovery_error = 'error of ' || item_id AND recovery_destination_path IS NULL"),
            87);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results WHERE job_id = 'job-2' AND recovery_state = 'skipped' "
                              "AND recovery_error IS NULL AND recovery_claim_token IS NULL"),
            87);
  // Claimed in the batch but without an outcome, so recording the rest of the group must not
  // release it.
  EXPECT_EQ(state_of("big-item-262"), "claimed");
  EXPECT_EQ(state_of("big-item-299"), "pending");
}

}  // namespace
}  // namespace holven::catalog
