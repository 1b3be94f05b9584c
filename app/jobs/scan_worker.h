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
#include <type_traits>

#include "app/jobs/deep_scan_plan.h"
#include "app/jobs/source_rechecks.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/blocking_command.h"
#include "app/runtime/invocation.h"
#include "app/runtime/operation_registry.h"
#include "base/result.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"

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

// Registers the job's cancel flag (into `context.cancel`), then starts
// `body` with `context` on a thread of its own. When no thread can be made
// the key is removed again (the row stays scanning for the start-up repair)
// and the failure is "The scan worker could not be started: " + the
// runtime's text.
Result<void, std::string> start_scan_worker(ScanWorkerContext context, void (*body)(ScanWorkerContext));

// The glue of the two scan commands: the state and the command's input
// read (`read_input(const Invocation&)` gives Result<Input, std::string>),
// `body(app, state, input)` on the blocking pool, the job id replied as a
// JSON string or the failure as a classified CommandError.
template <class ReadInput, class Body>
void run_scan_command(shell::Invocation call, const shell::ApplicationHandle& app, ReadInput read_input, Body body,
                      std::string_view join_failure_prefix) {
  using Input = typename std::invoke_result_t<ReadInput, const shell::Invocation&>::value_type;
  struct Args {
    shell::AppState state;
    Input input;
    shell::ApplicationHandle app;
  };
  shell::run_blocking_command(
      app, std::move(call),
      [read_input](const shell::Invocation& c, const shell::ApplicationHandle& a) -> Result<Args, std::string> {
        HOLVEN_TRY_ASSIGN(shell::AppState state, a.state(c.command));
        HOLVEN_TRY_ASSIGN(Input input, read_input(c));
        return Args{std::move(state), std::move(input), a};
      },
      [body](Args args) { return body(args.app, args.state, args.input); },
      [](const std::string& id) { return json::to_text(json::Value(id)); }, shell::RejectionForm::Classified,
      join_failure_prefix);
}

// Removes `job_id` from the registry while it holds `own`; a poisoned
// registry leaves it.
void release_scan_key(const shell::AppState& state, const std::string& job_id, const CancelFlag& own);

inline constexpr std::string_view kJobAlreadyRunning = "This recovery job is already running";

// Registers a new flag under `job_id`: "Scan state is unavailable" for a
// poisoned registry, "This recovery job is already running" when the key is
// there already.
Result<CancelFlag, std::string> register_scan_key(const shell::AppState& state, const std::string& job_id);

}  // namespace holven::jobs
