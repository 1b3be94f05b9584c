// The recorder of a recovery: records the outcomes of the groups the
// flusher settled, in order, in slices the queue takes, on a thread of its
// own so that the flusher never waits for the catalog's writes; a failed
// record stops the run with the groups not recorded left planned.
#include <algorithm>
#include <iterator>
#include <utility>

#include "app/catalog/catalog_open.h"
#include "app/jobs/recovery/run.h"
#include "src/core/saturating.h"

namespace holven::jobs::recovery {

// Records the settled groups in the order the flusher settled them, every
// group waiting at once, while the flusher goes on with the next group. A
// failed record stops the run; the groups not recorded stay planned for
// the next run, as a kill would leave them.
void Run::record_loop() {
  for (;;) {
    std::deque<Settled> groups;
    {
      std::unique_lock lock(mutex_);
      recordable_.wait(lock, [&] { return !settled_.empty() || recorder_closing_; });
      if (settled_.empty()) return;
      groups = std::exchange(settled_, {});
    }
    if (auto recorded = record(groups); !recorded.ok()) {
      fail_flusher(std::move(recorded).error());
      return;
    }
  }
}

// Every outcome of `groups` in slices the queue takes, then their tallies.
Result<void, std::string> Run::record(std::deque<Settled>& groups) {
  std::vector<RecoveryOutcome> outcomes;
  Tally tally;
  for (Settled& group : groups) {
    std::move(group.outcomes.begin(), group.outcomes.end(), std::back_inserter(outcomes));
    tally.recovered += group.tally.recovered;
    tally.failed += group.tally.failed;
    tally.bytes_lost = saturating_add(tally.bytes_lost, group.tally.bytes_lost);
  }
  auto guard = c_.catalog->lock();
  if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
  Timed timed(clock_->catalog_ns);
  for (std::size_t done = 0; done < outcomes.size(); done += catalog::kMaxRecoveryBatch) {
    std::size_t end = std::min(outcomes.size(), done + catalog::kMaxRecoveryBatch);
    std::vector<RecoveryOutcome> slice(std::make_move_iterator(outcomes.begin() + static_cast<std::ptrdiff_t>(done)),
                                       std::make_move_iterator(outcomes.begin() + static_cast<std::ptrdiff_t>(end)));
    auto recorded = catalog::record_recovery_outcomes(**guard, c_.job_id, token_, slice);
    if (!recorded.ok()) return Err(recorded.error().text());
  }
  clock_->files.fetch_add(tally.recovered, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  recovered_ = saturating_add(recovered_, tally.recovered);
  failed_ = saturating_add(failed_, tally.failed);
  bytes_written_ = bytes_written_ >= tally.bytes_lost ? bytes_written_ - tally.bytes_lost : 0;
  return {};
}

void Run::fail_copy(std::vector<RecoveryOutcome>& outcomes, Tally& tally, std::string id, std::string text,
                    std::uint64_t bytes) {
  ++tally.failed;
  tally.bytes_lost = saturating_add(tally.bytes_lost, bytes);
  outcomes.push_back(catalog::FailedOutcome{std::move(id), std::move(text)});
}

}  // namespace holven::jobs::recovery
