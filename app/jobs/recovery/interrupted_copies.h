// The repair of copies a killed run cut short: before a recovery of a job
// queues anything, what an earlier run of it planned and did not record is
// either recorded recovered where the planned target holds that very copy,
// or loses its plan and is copied again.
#pragma once

#include <cstdint>
#include <string>

#include "app/catalog/connection.h"
#include "app/jobs/recovery/step_clock.h"
#include "app/storage/destination_checks.h"
#include "base/result.h"

namespace holven::jobs {

// Repairs what an earlier run of the job planned and did not record (it was
// killed, or its record failed): a result whose planned target holds the
// very copy that run wrote (recover::is_named_copy with the identity kept in
// the plan, on the volume `access` finds holding the target's folder now,
// however it is numbered; by its bytes where the plan recorded their digest,
// and by its source's bytes where a plan of an earlier build recorded file
// numbers on a drive that takes names by reservation, whose numbers do not
// last a remount) becomes recovered there once the folder that holds it is flushed
// (the killed run may have named it after its last flush); any other (nothing
// there, another file there, a plan with no identity, or a folder whose flush
// failed) loses its plan and is copied again under
// a free name by whichever run selects it (a stray temporary is swept by the
// next run that holds the folder alone). Returns the number recorded
// recovered, or the catalog's text. Its time counts as catalog time on
// `steps`, where given.
// REQUIRES: no run of the job is going on; the caller holds the catalog lock.
Result<std::uint64_t, std::string> repair_interrupted_copies(catalog::Connection& conn,
                                                             const storage::DestinationAccess& access,
                                                             const std::string& job_id,
                                                             RecoveryStepClock* steps = nullptr);

}  // namespace holven::jobs
