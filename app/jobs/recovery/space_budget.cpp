// The space budget's measurement and its accounts.
#include "app/jobs/recovery/space_budget.h"

#include "app/jobs/recovery_worker.h"
#include "app/storage/destination_checks.h"
#include "src/core/saturating.h"

namespace holven::jobs::recovery {

Result<void, std::string> SpaceBudget::measure(std::uint64_t size) {
  HOLVEN_TRY_ASSIGN(std::uint64_t free,
                    storage::ensure_destination_free_space(env_, path_, saturating_add(size, held_)));
  if (free < storage::kDestinationSafetyReserve) return Err(std::string(kBelowSafetyReserve));
  std::uint64_t room = free - storage::kDestinationSafetyReserve;
  // Bytes held are taken off even where partly written already, so the budget errs low: room 100
  // with 30 held leaves 70, and room 20 leaves 0.
  budget_ = room > held_ ? room - held_ : 0;
  deadline_ = env_.steady_ms() + kRecheckIntervalMs;
  return {};
}

bool SpaceBudget::give_back(std::uint64_t held, std::optional<std::uint64_t> written) {
  held_ -= held;
  std::uint64_t room = saturating_add(budget_, held);
  // With 10 left and 50 held, writing 70 exceeds 60: the hold is gone, budget_ stays 10. No
  // written count returns the whole hold.
  if (written && *written > room) return false;
  budget_ = room - written.value_or(0);
  return true;
}

}  // namespace holven::jobs::recovery
