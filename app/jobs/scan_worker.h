// The scan worker threads: one thread per scan job, started by start_scan
// (run_scan_worker: a quick or a deep scan) or by resume_scan
// (run_resumed_scan_worker: always deep), after the job's row is scanning
// and its cancel flag is registered under the job id.
//
//   registered --body--> outcome --finish_scan_job--> ready | cancelled --+
//                 \--> failure (error, exception) --> failed -------------+--> "scan-complete" --> key removed
//
// Invariants:
//   - Exactly one "scan-complete" per worker, emitted before the worker
//     removes its registry key, so a page reacting to it may still see the
//     job registered for a moment, never the reverse.
//   - Nothing escapes the thread: an exception from the body is a failure
//     like any other (job failed with its text, event sent, key removed).
//   - The worker removes only the key that still holds its own flag, and
//     takes the catalog and registry locks one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/jobs/deep_scan_plan.h"
#include "app/jobs/operation_registry.h"
#include "app/jobs/source_rechecks.h"
#include "app/shell/app_state.h"
#include "app/shell/application.h"
#include "src/core/result.h"

namespace holven::jobs {

inline constexpr std::string_view kWorkerNotStarted = "The scan worker could not be started: ";

// What one worker owns: exactly one of `quick` and `deep` is set.
struct ScanWorkerContext {
  shell::ApplicationHandle app;
  std::string job_id;
  std::optional<ScannedSourceCheck> quick;
  std::optional<DeepScanPlan> deep;
  CancelFlag cancel;
  shell::AppState state;
};

void run_scan_worker(ScanWorkerContext context);
void run_resumed_scan_worker(ScanWorkerContext context);

// Starts `body` with `context` on a thread of its own. When no thread can be
// made the job's registry key is removed (the row stays scanning for the
// start-up repair) and the failure is "The scan worker could not be
// started: " + the runtime's text.
Result<void, std::string> start_scan_worker(ScanWorkerContext context, void (*body)(ScanWorkerContext));

// Removes `job_id` from the registry while it holds `own`; a poisoned
// registry leaves it.
void release_scan_key(const shell::AppState& state, const std::string& job_id, const CancelFlag& own);

inline constexpr std::string_view kJobAlreadyRunning = "This recovery job is already running";

// Registers a new flag under `job_id`: "Scan state is unavailable" for a
// poisoned registry, "This recovery job is already running" when the key is
// there already.
Result<CancelFlag, std::string> register_scan_key(const shell::AppState& state, const std::string& job_id);

}  // namespace holven::jobs
