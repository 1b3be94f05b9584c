// queue_recovery_selection: turns the page's choice of results into pending
// recovery-queue entries of one job, in catalog calls of at most 1,000
// results each. An explicit list carries at most 10,000 distinct ids; larger
// recoveries use select-all, which pages through the catalog (or, when the
// filter selects every recoverable result, queues them set-based).
//
// REQUIRES: the caller holds the catalog lock. Each call commits on its own;
// on a refusal after some results were queued, the caller clears the queue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/connection.h"
#include "app/catalog/result_records.h"
#include "app/records/recover_selection.h"
#include "base/result.h"

namespace holven::jobs {

inline constexpr std::size_t kMaxSelectionIds = 10'000;
inline constexpr std::size_t kSelectionChunk = 1'000;

Result<void, std::string> queue_recovery_selection(catalog::Connection& conn, std::string_view job_id,
                                                   const records::RecoverSelection& selection);

// Repeats a catalog step that changes at most a bounded number of rows until
// it changes none; a catalog error ends it with its text.
template <class Step>
Result<void, std::string> repeat_until_zero(Step step) {
  for (;;) {
    auto changed = step();
    if (!changed.ok()) return Err(changed.error().text());
    if (changed.value() == 0) return {};
  }
}

// The item ids of `page`, in order, that `excluded` (sorted) does not hold.
std::vector<std::string> collect_unexcluded_ids(const std::vector<catalog::ResultPageEntry>& page,
                                                const std::vector<std::string>& excluded);

}  // namespace holven::jobs
