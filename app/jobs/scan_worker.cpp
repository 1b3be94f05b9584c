/*
 * Runs one scan on a worker thread, from the registration of its cancel flag to the release of it.
 * start_scan_worker registers the job and spawns the thread; run_worker then runs the deep or
 * quick body, turns errors and exceptions into a failed job, and emits the completion event. The
 * row is settled before the event goes out, and the registry key is released last, so a delete or
 * a second start is refused until the worker is done.
 */
#include "app/jobs/scan_worker.h"

#include <exception>
#include <utility>

#include "app/jobs/quick_scan.h"
#include "app/jobs/scan_job_runner.h"
#include "app/jobs/scan_jobs.h"
#include "app/records/command_error.h"
#include "app/records/events.h"

namespace holven::jobs {
namespace {

using Completed = std::pair<catalog::ScanJob, std::vector<std::string>>;

Result<Completed, records::CommandError> run_deep_body(ScanWorkerContext& context) {
  auto outcome = run_scan_job(context.app, context.job_id, *context.deep, context.cancel, context.state);
  if (!outcome.ok()) return Err(std::move(outcome).error());
  ScanOutcome done = std::move(outcome).value();
  // A cancel that arrives after the last unit still ends the job cancelled.
  done.cancelled = done.cancelled || context.cancel->load();
  auto job = finish_scan_job(context.state.catalog, context.job_id, done);
  if (!job.ok()) return Err(records::classify_error_message(std::move(job).error()));
  return Completed{std::move(job).value(), std::move(done.warnings)};
}

// The context must hold a deep or a quick plan, and deep wins if both are set. The quick scan
// returns the stored job itself, so finish_scan_job is called for the deep one alone.
Result<Completed, records::CommandError> run_body(ScanWorkerContext& context) {
  if (context.deep.has_value()) return run_deep_body(context);
  auto quick = run_quick_scan(context.app, context.job_id, *context.quick, context.cancel, context.state.catalog);
  if (!quick.ok()) return Err(records::classify_error_message(std::move(quick).error()));
  return std::move(quick).value();
}

void run_worker(ScanWorkerContext context) {
  // A placeholder, as the result needs a value before the try; the body or one of the handlers
  // replaces it.
  Result<Completed, records::CommandError> result = Err(records::classify_error_message(""));
  try {
    result = run_body(context);
  } catch (const std::exception& e) {
    // An exception joins the path of an ordinary error, so the row is still marked, the event sent
    // and the key released.
    result = Err(records::classify_error_message(e.what()));
  } catch (...) {
    result = Err(records::classify_error_message("The scan worker stopped unexpectedly"));
  }
  records::ScanCompleteEvent event;
  event.job_id = context.job_id;
  if (result.ok()) {
    event.summary = std::move(result.value().first);
    event.warnings = std::move(result.value().second);
  } else {
    // Must come before the next line, which moves the error away.
    set_scan_job_status(context.state.catalog, context.job_id, result.error().message);
    event.error = std::move(result).error();
  }
  // The page may be gone; the job's row already tells how it ended.
  try {
    (void)shell::emit_ui_event(context.app, event);
  } catch (...) {
  }
  // Reached even when the event throws; a key left behind would make the job count as running.
  release_scan_key(context.state, context.job_id, context.cancel);
}

}  // namespace

void run_scan_worker(ScanWorkerContext context) { run_worker(std::move(context)); }

void run_resumed_scan_worker(ScanWorkerContext context) {
  // A resumed job is always a deep scan.
  context.quick.reset();
  run_worker(std::move(context));
}

void release_scan_key(const shell::AppState& state, const std::string& job_id, const CancelFlag& own) {
  auto registry = state.operations->lock();
  // The flag goes along with the id so that the entry removed is this run's own, not one a later
  // run registered under the same job.
  if (registry.ok()) (*registry)->remove_own(job_id, own);
}

Result<CancelFlag, std::string> register_scan_key(const shell::AppState& state, const std::string& job_id) {
  CancelFlag flag = new_cancel_flag();
  auto registry = state.operations->lock();
  if (!registry.ok()) return Err(std::string(kScanStateUnavailable));
  // The check and the insert happen under one lock, so of two simultaneous starts of a job one is
  // refused.
  if (!(*registry)->insert_if_absent(job_id, flag)) return Err(std::string(kJobAlreadyRunning));
  return flag;
}

Result<void, std::string> start_scan_worker(ScanWorkerContext context, void (*body)(ScanWorkerContext)) {
  HOLVEN_TRY_ASSIGN(context.cancel, register_scan_key(context.state, context.job_id));
  // Copies for the failure path below: the context is moved into the thread's closure, so its
  // fields can no longer be read after the spawn.
  shell::AppState state = context.state;
  std::string job_id = context.job_id;
  CancelFlag flag = context.cancel;
  shell::TaskRuntime& runtime = context.app.runtime();
  auto started = runtime.spawn_thread("scan-worker", [body, context = std::move(context)]() mutable {
    body(std::move(context));
  });
  if (!started.ok()) {
    // With no thread the body never runs, and the key has to be released here or the next start
    // would be told the job is already running.
    release_scan_key(state, job_id, flag);
    return Err(std::string(kWorkerNotStarted) + started.error());
  }
  return {};
}

}  // namespace holven::jobs
