// The progress of a recovery: the results processed so far, counted from
// those the repair before the run found already copied, and the progress
// events, spaced kProgressSpacingMs apart but for the last.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "app/jobs/recovery_worker.h"

namespace holven::jobs::recovery {

class Progress {
 public:
  // `bytes_written`: the bytes the run has written so far, read for each
  // event sent.
  Progress(const RecoveryWorkerContext& context, platform::Env& env, std::function<std::uint64_t()> bytes_written)
      : c_(context), env_(env), bytes_written_(std::move(bytes_written)), processed_(context.repaired) {}

  // One more result processed, reported when it is due (`due`: unless its
  // copy ends the run). Called from either copier.
  void count_processed(const RecoveryItem& item, bool due);

 private:
  // REQUIRES: mutex_ held.
  void report(const RecoveryItem& item);

  const RecoveryWorkerContext& c_;
  platform::Env& env_;
  std::function<std::uint64_t()> bytes_written_;
  // Under mutex_: the results processed and when they were last reported.
  std::mutex mutex_;
  std::optional<std::uint64_t> last_progress_;  // none: the next result reports
  std::uint64_t processed_ = 0;
};

}  // namespace holven::jobs::recovery
