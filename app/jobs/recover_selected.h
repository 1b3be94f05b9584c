// recover_selected: copies chosen results of a scan job into a directory the
// person picked. In the command's task it checks the request, binds the
// destination, re-checks the job's bindings, registers "recovery:<job id>",
// turns the selection into pending queue entries and moves the job to
// recovering; the copying runs on the blocking pool (run_recovery_worker);
// when it ends, the key is removed, the job's final status stored and the
// outcome handed to `done`.
//
// Every failure before the worker starts leaves the job's status as it was,
// the queue empty of this request and no registry key of this call.
#pragma once

#include <memory>
#include <string>

#include "app/jobs/recovery/step_clock.h"
#include "app/records/replies.h"
#include "app/records/scan_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/unique_function.h"
#include "base/result.h"

namespace holven::jobs {

inline constexpr std::string_view kRecoveryAlreadyRunning = "A recovery is already running for this scan";
inline constexpr std::string_view kChooseDestination = "Choose a recovery destination";
inline constexpr std::string_view kRecoveryWorkerStopped = "Recovery worker stopped unexpectedly: ";

using RecoveryDone = shell::UniqueFunction<void(Result<records::RecoveryRunResult, std::string>)>;

// `done` is called exactly once, from the calling thread (a failure before
// the worker, or nothing to copy) or from a runtime worker. `steps`, where
// given, sums the time of the run's steps and of the repair before it.
void recover_selected(const shell::ApplicationHandle& app, const shell::AppState& state,
                      records::RecoverRequest request, RecoveryDone done,
                      std::shared_ptr<RecoveryStepClock> steps = nullptr);

}  // namespace holven::jobs
