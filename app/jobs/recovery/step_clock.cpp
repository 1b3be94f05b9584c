// The step clock's reading.
#include "app/jobs/recovery/step_clock.h"

namespace holven::jobs {

RecoveryStepTimes RecoveryStepClock::times() const {
  // Filled by position, so the order must match the struct's fields; each sum is loaded
  // separately, not as one snapshot.
  return {files.load(),           copy_ns.load(),         rename_ns.load(),
          flush_ns.load(),        catalog_ns.load(),      backlog_wait_ns.load(),
          claim_wait_ns.load(),   flusher_idle_ns.load()};
}

}  // namespace holven::jobs
