/*
 * Checks which results become pending when a recovery selection, either a list of ids or
 * everything that matches a filter, is queued in the catalog. The fixture inserts results, can
 * give some of them a recovered or failed outcome first, and passes the selection to
 * queue_recovery_selection. The tests then read the effect back from the job's summary or from
 * single entries. The results are catalog rows only, so thousands of them need no files on disk.
 */
#include "app/catalog/recovery_queue.h"
#include "app/jobs/recovery_selection.h"
#include "tests/recovery/recovery_fixture.h"

namespace holven::jobs::testing {
namespace {

// The catalog of the worker tests, without copying anything.
class SelectionTest : public WorkerTest {
 protected:
  // `n` recoverable results named r0..r(n-1) (no files behind them).
  std::vector<std::string> add_results(std::size_t n, const std::string& stem = "IMG_") {
    std::vector<RecoveryItem> items;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      // The stem goes into the id as well as the path, so two calls in one test need different
      // stems: IMG_ gives r-IMG_0 for IMG_0.jpg, DOC_ gives r-DOC_0.
      ids.push_back("r-" + stem + std::to_string(i));
      items.push_back(item_named(ids.back(), source + "/" + stem + std::to_string(i) + ".jpg", 10));
    }
    with_catalog([&](catalog::Connection& c) { must(catalog::insert_results(c, kJob, items)); });
    return ids;
  }
  // Returns the refusal instead of failing on it, so that a test can check its words.
  Result<void, std::string> queue(const records::RecoverSelection& selection) {
    return with_catalog([&](catalog::Connection& c) { return queue_recovery_selection(c, kJob, selection); });
  }
  // Claims everything pending and records each id's outcome.
  void settle(const std::vector<std::string>& recovered, const std::vector<std::string>& failed) {
    with_catalog([&](catalog::Connection& c) {
      std::vector<std::string> ids = recovered;
      ids.insert(ids.end(), failed.begin(), failed.end());
      // The order matters: rows are queued, then claimed as "t", and their outcomes are recorded
      // under that same name.
      must(catalog::queue_items_for_recovery(c, kJob, ids));
      must(catalog::claim_recovery_batch(c, kJob, "t", 1000));
      std::vector<catalog::RecoveryOutcome> outcomes;
      for (const auto& id : recovered) outcomes.push_back(catalog::RecoveredOutcome{id, "/x/" + id});
      for (const auto& id : failed) outcomes.push_back(catalog::FailedOutcome{id, "boom"});
      must(catalog::record_recovery_outcomes(c, kJob, "t", outcomes));
    });
  }
  RecoveryState state_of(const std::string& id) { return entry(id).recovery.state; }
};

records::RecoverSelection explicit_ids(std::vector<std::string> ids) {
  return {records::RecoverSelection::Explicit{std::move(ids)}};
}

TEST_F(SelectionTest, TenThousandDistinctIdsAreQueuedInChunks) {
  std::vector<std::string> ids = add_results(10'000);

  ASSERT_TRUE(queue(explicit_ids(ids)).ok());

  EXPECT_EQ(summary().pending, 10'000u);
}

TEST_F(SelectionTest, UnavailableIdsAreCountedAcrossChunksAndTheOthersStayQueued) {
  std::vector<std::string> ids = add_results(1'500);
  // The two unknown ids lie 1,197 places apart, yet one error must count both. The call fails, but
  // the other 1,500 - 2 = 1,498 stay pending.
  ids[3] = "no-such-item";
  ids[1'200] = "gone-too";

  auto queued = queue(explicit_ids(ids));

  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error(), "2 selected files are unavailable or not recoverable");
  EXPECT_EQ(summary().pending, 1'498u);  // the caller clears them
}

TEST_F(SelectionTest, SelectAllOfEverythingRequeuesFailuresAndLeavesRecoveredAlone) {
  std::vector<std::string> ids = add_results(4);
  // One recovered, one failed, two never requested: the three starting states a select-all meets
  // here.
  settle({ids[0]}, {ids[1]});
  records::RecoverSelection all{records::RecoverSelection::AllMatching{}};
  std::get<records::RecoverSelection::AllMatching>(all.value).filter.include_existing_files = true;

  ASSERT_TRUE(queue(all).ok());

  EXPECT_EQ(state_of(ids[0]), RecoveryState::Recovered);
  EXPECT_EQ(state_of(ids[1]), RecoveryState::Pending);
  EXPECT_EQ(state_of(ids[2]), RecoveryState::Pending);
  EXPECT_EQ(state_of(ids[3]), RecoveryState::Pending);
}

TEST_F(SelectionTest, FilteredSelectAllPagesThroughTheMatchesLessTheExclusions) {
  std::vector<std::string> photos = add_results(2'100, "IMG_");
  std::vector<std::string> others = add_results(5, "DOC_");
  records::RecoverSelection::AllMatching all;
  all.filter.include_existing_files = true;
  all.filter.search = "IMG";
  // others[0] does not match the search, so excluding it takes nothing off the count: 2,100
  // matches less the first and the last photo leave 2,098.
  all.excluded_ids = {photos[0], photos[2'099], others[0]};

  ASSERT_TRUE(queue({all}).ok());

  EXPECT_EQ(summary().pending, 2'098u);
  EXPECT_EQ(state_of(photos[0]), RecoveryState::NotRequested);
  EXPECT_EQ(state_of(photos[1]), RecoveryState::Pending);
  EXPECT_EQ(state_of(photos[2'099]), RecoveryState::NotRequested);
  // This one is not among the exclusions, so only the search keeps it out.
  EXPECT_EQ(state_of(others[1]), RecoveryState::NotRequested);
}

}  // namespace
}  // namespace holven::jobs::testing
