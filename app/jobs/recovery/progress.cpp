// The progress of a recovery: its count and its events.
#include "app/jobs/recovery/progress.h"

#include "src/core/saturating.h"

namespace holven::jobs::recovery {

// The count and its event share one lock, so events leave in counting order.
void Progress::count_processed(const RecoveryItem& item, bool due) {
  std::lock_guard lock(mutex_);
  processed_ = saturating_add(processed_, 1);
  if (due) report(item);
}

void Progress::report(const RecoveryItem& item) {
  std::uint64_t t = env_.steady_ms();
  // The final count and the first report skip the spacing check. A skipped result leaves
  // last_progress_ alone, so a steady stream cannot keep postponing the next event.
  if (processed_ != c_.total && last_progress_ && t - *last_progress_ < kProgressSpacingMs) return;
  std::uint64_t written = bytes_written_();
  if (c_.emit) {
    c_.emit(records::RecoveryProgressEvent{c_.job_id, processed_, c_.total, written, c_.total_bytes, item.id,
                                           item.display_name});
  }
  last_progress_ = t;
}

}  // namespace holven::jobs::recovery
