/*
 * Undeletes files from a live disk by handing the work to an elevated broker. The prepare step
 * settles the workspace, reopens its analysis, resolves the source again and checks its state; the
 * launch step checks the destination, builds the broker request and starts a registered worker.
 * The worker follows the broker's run, adopts the workspace, checks and flushes the files and
 * sends one completion event. Refusals before the worker starts return to the caller as an error
 * string, while later ones travel in the event. The worker runs on its own copies, gathered in a
 * context, since the caller need not wait for it.
 */
#include "app/analysis/privileged_undelete.h"

#include <utility>

#include "app/acquisition/workspace.h"
#include "app/analysis/analysis_report.h"
#include "app/analysis/analysis_start.h"
#include "app/analysis/analysis_workers.h"
#include "app/analysis/undelete_outcome.h"
#include "app/analysis/undelete_run.h"
#include "app/analysis/undelete_start.h"
#include "app/catalog/bindings.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/operation_id.h"
#include "app/privileged/client/follow.h"
#include "app/privileged/client/session.h"
#include "app/records/command_error.h"
#include "app/records/events.h"
#include "app/storage/source_facts.h"
#include "src/json/utf8.h"

namespace holven::analysis {
namespace {

using protocol::BrokerOperation;

constexpr std::string_view kWrongUndeleteResult = "The privileged broker returned the wrong undelete result";

// Puts the shared prefix before a workspace problem, so these messages start alike whichever check
// produced them. The refusal of a workspace on the source disk is returned without it.
std::string workspace_fault(std::string_view message) {
  return std::string(kWorkspaceUnavailablePrefix) + std::string(message);
}

// Accepts a path chosen by the person when it is absolute, is itself a directory and is already in
// resolved form; returns the resolved path.
Result<std::string, std::string> reselected_workspace(platform::Env& env, const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Err(workspace_fault("The reselected analysis workspace path must be absolute"));
  }
  // The last component is not followed, so a symbolic link to a directory fails the directory test
  // below.
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    return Err(workspace_fault("The reselected analysis workspace is unavailable: " +
                               platform::os_error_text(info.error())));
  }
  if (!info->is_directory()) return Err(workspace_fault("The reselected analysis workspace is not a safe directory"));
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) {
    return Err(workspace_fault("Could not resolve the reselected analysis workspace: " +
                               platform::os_error_text(canonical.error())));
  }
  // Catches links higher up in the path: if /a/link leads to /b, then /a/link/ws is a directory
  // but resolves to /b/ws, and is refused.
  if (!storage::same_path(*canonical, path)) {
    return Err(workspace_fault("The reselected analysis workspace changed identity"));
  }
  return std::move(canonical).value();
}

// The state of the found source, in the undelete's order.
Result<void, std::string> check_live_source_state(const storage::ResolvedSource& source, bool acknowledged) {
  bool failing = false;
  bool capable = false;
  bool system = false;
  std::optional<bool> encrypted;  // none: undetermined
  // A source is either a listed volume or a listed disk. Without a volume the disk is dereferenced
  // untested, so one of the two must be present.
  if (const storage::ListedVolume* volume = source.volume()) {
    failing = volume->page.failing_media;
    capable = volume->page.raw_scan_supported;
    system = volume->page.system_volume;
    encrypted = volume->device_encryption;
  } else {
    const storage::ListedDisk& disk = *source.disk();
    failing = disk.failing_media;
    capable = disk.analysis_supported && disk.can_read_raw_device;
    system = disk.system_disk;
    // An incomplete inventory leaves the value empty, which is refused below as unverified instead
    // of being taken to mean unencrypted.
    if (disk.encryption_inventory_complete) encrypted = disk.contains_encrypted_volume;
  }
  // The order decides which message wins: a source that is both failing and encrypted reports its
  // health first, because that message tells the person to stop reading it.
  if (failing) {
    return Err(std::string(
        "This source now reports a failing, critical, or predictive-failure health state. Stop reading it live and "
        "create a fault-tolerant resumable image first."));
  }
  if (!capable) {
    return Err(std::string(
        "Read-only filesystem analysis is unavailable for the freshly resolved source because its current "
        "physical-media state is unsupported."));
  }
  // The acknowledgement lifts this one refusal; a failing, unsupported or encrypted system disk is
  // still turned away.
  if (system && !acknowledged) return Err(std::string(kSystemVolumeUnconfirmed));
  if (!encrypted) return Err(std::string(kEncryptionUnverified));
  if (*encrypted) return Err(std::string(kEncryptedSource));
  return {};
}

bool is_system_source(const storage::ResolvedSource& source) {
  return source.volume() != nullptr ? source.volume()->page.system_volume : source.disk()->system_disk;
}

// What the worker needs, held by value so that nothing refers back to the launch call's arguments.
struct PrivilegedUndeleteContext {
  // Must be set before the worker runs, which dereferences it without a test.
  std::optional<shell::ApplicationHandle> app;
  shell::AppState state;
  catalog::ScanJob job;
  CompletedAnalysis analysis;
  std::string workspace;
  // The checked destination that was asked for. The event reports it unless the broker returned a
  // result, whose own destination then replaces it.
  std::string destination;
  BrokerOperation request;
  std::string analysis_job_id;
  std::string undelete_job_id;
  std::string registry_key;
  // Shared with the registration: the launch hands the same flag to the registry call, the broker
  // follow takes it, and the release at the end passes it back with the key.
  jobs::CancelFlag cancel;
};

// Has a single way out: failures are stored in `error` instead of returned, so the event and the
// release at the end are reached after any of them. `retained` holds the broker's result once one
// has come; both can be set when a later step fails.
void run_privileged_undelete_worker(PrivilegedUndeleteContext c) {
  const shell::ApplicationHandle& app = *c.app;
  storage::DestinationAccess access = storage::destination_access(shell::storage_access(app));
  std::optional<records::CommandError> error;
  std::optional<protocol::BrokerTestDiskUndeleteResult> retained;
  auto session = client::open_broker_session(access, c.request);
  if (!session.ok()) {
    error = records::classify_error_message(std::move(session).error());
  } else {
    auto followed =
        client::follow_broker_filesystem_run(access, *session, c.cancel, client::emitter_for(app), c.undelete_job_id);
    // Three kinds of failure are told apart: the run could not be followed, the broker reported a
    // failure, or it succeeded with a result of another operation.
    if (!followed.ok()) {
      error = records::classify_error_message(std::move(followed).error());
    } else if (auto* failure = std::get_if<protocol::BrokerTerminal::Failure>(&followed->terminal.value)) {
      error = records::CommandError::from_broker_error(failure->error);
    } else {
      auto& success = std::get<protocol::BrokerTerminal::Success>(followed->terminal.value);
      if (auto* result = std::get_if<protocol::BrokerTestDiskUndeleteResult>(&success.result.value)) {
        retained = std::move(*result);
      } else {
        error = records::classify_error_message(std::string(kWrongUndeleteResult));
      }
    }
    // Every branch above falls through to here, so the session is cleaned up after a failed run as
    // well as after a good one.
    session->remove_if_verified(access);
  }
  // The run's status is not looked at yet, so the workspace is adopted after a cancelled or failed
  // run too. If that fails, the result is kept and its destination is still reported.
  if (retained && !error) {
    if (auto adopted = adopt_reselected_analysis_workspace(c.state, c.job, c.workspace, c.analysis); !adopted.ok()) {
      error = records::classify_error_message(std::move(adopted).error());
    }
  }
  records::FilesystemRecoveryCompleteEvent event;
  event.job_id = c.undelete_job_id;
  event.analysis_job_id = c.analysis_job_id;
  event.destination = c.destination;
  if (retained) {
    const engines::TestDiskRunResult& run = retained->result;
    event.destination = retained->destination;
    // An error outranks cancellation: a cancelled run whose adoption failed is reported as an
    // error, not as cancelled.
    event.cancelled = !error && run.status == engines::TestDiskRunStatus::Cancelled;
    // Diagnostics are passed on even when an earlier error stands; the next test keeps that
    // earlier error as the one reported.
    if (run.status == engines::TestDiskRunStatus::Failed) event.warnings = run.diagnostics;
    if (!error && run.status == engines::TestDiskRunStatus::Failed) {
      error = records::classify_error_message(std::string("TestDisk could not complete NTFS undelete"));
    }
  }
  // `error` is moved from here on, so the steps below must read and set `event.error`.
  event.error = std::move(error);
  // A cancelled run skips this check. The check is given the event itself, which is why the flush
  // below tests `event.error` afresh.
  if (retained && !event.error && retained->result.status == engines::TestDiskRunStatus::Completed) {
    apply_undelete_check(app.env(), event, retained->result);
  }
  // What the broker's TestDisk wrote, judged and named, is on the disk before
  // the undelete is said to be finished, on every drive, as on the local route.
  if (retained && !event.error) {
    // This includes a cancelled run, which has a result and no error; a failed run has its error
    // set by now and is skipped.
    if (auto flushed = flush_recovered_files(app.env(), retained->destination); !flushed.ok()) {
      event.error = records::classify_error_message(std::move(flushed).error());
    }
  }
  (void)shell::emit_ui_event(app, event);
  release_analysis_registration(c.state, c.registry_key, c.cancel);
}

}  // namespace

// Compares backing devices, not paths, so a workspace on another volume of the source's disk is
// refused too. A workspace whose volume cannot be found is refused as well.
Result<void, std::string> check_analysis_workspace_off_source(const storage::StorageAccess& access,
                                                              const std::string& workspace,
                                                              const storage::ResolvedSource& source) {
  auto found = storage::resolve_folder_volume(access, workspace);
  if (!found.ok()) {
    return Err(workspace_fault("Holvenmarsh could not verify that the analysis workspace is on a local physical disk"));
  }
  const std::string& source_device =
      source.volume() != nullptr ? source.volume()->backing_device_id : source.disk()->backing_device_id;
  if (found->volume.backing_device_id == source_device) {
    return Err(std::string(
        "The analysis workspace is on the source physical disk. Choose the original workspace on another drive"));
  }
  return {};
}

// Each step needs the one before: the workspace locates the record, the record's fingerprint finds
// the source, and the found source can then be compared with the workspace's disk and judged for
// its state.
Result<std::string, std::string> prepare_privileged_undelete(const shell::ApplicationHandle& app,
                                                             const shell::AppState& state,
                                                             const records::StartFilesystemUndeleteRequest& request,
                                                             const catalog::ScanJob& job) {
  platform::Env& env = app.env();
  storage::StorageAccess storage = shell::storage_access(app);
  std::string workspace;
  if (!request.workspace_path) {
    auto saved = verify_saved_device_workspace(state, job, env);
    if (!saved.ok()) return Err(workspace_fault(saved.error()));
    workspace = std::move(saved).value();
  } else {
    HOLVEN_TRY_ASSIGN(workspace, reselected_workspace(env, *request.workspace_path));
  }
  auto analysis = open_durable_analysis(env, workspace, job.id);
  if (!analysis.ok()) {
    return Err(workspace_fault("The selected workspace does not contain a valid analysis for this job: " +
                               analysis.error()));
  }
  // A record can open under the right job id and still differ from the catalog, so its fingerprint
  // is compared before a source is looked up from it.
  if (auto matches = check_analysis_matches_catalog(env, analysis->fingerprint, job); !matches.ok()) {
    return Err(workspace_fault("The selected workspace belongs to another or altered analysis: " + matches.error()));
  }
  HOLVEN_TRY_ASSIGN(storage::ResolvedSource source, saved_device_identity(storage, analysis->fingerprint));
  HOLVEN_TRY(check_analysis_workspace_off_source(storage, workspace, source));
  // The adoption repeats this test, but after the broker's run; here the refusal comes before any
  // file is recovered.
  if (!json::is_valid_utf8(workspace)) {
    return Err(workspace_fault("The reselected workspace path is not valid Unicode"));
  }
  HOLVEN_TRY(check_live_source_state(source, request.acknowledge_system_volume_risk));
  return launch_privileged_filesystem_undelete(app, state, request, job, *analysis, source, workspace);
}

// Returns the new undelete id once the worker has started; the outcome follows in the event. It
// tests the job's completion and the system-volume acknowledgement itself, but relies on the
// caller for the source's health and encryption and for the workspace.
Result<std::string, std::string> launch_privileged_filesystem_undelete(
    const shell::ApplicationHandle& app, const shell::AppState& state,
    const records::StartFilesystemUndeleteRequest& request, const catalog::ScanJob& job,
    const CompletedAnalysis& analysis, const storage::ResolvedSource& source, const std::string& workspace) {
  platform::Env& env = app.env();
  storage::DestinationAccess access = storage::destination_access(shell::storage_access(app));
  HOLVEN_TRY(ensure_completed_analysis_job(job));
  if (is_system_source(source) && !request.acknowledge_system_volume_risk) {
    return Err(std::string(kSystemVolumeUnconfirmed));
  }
  if (!shell::packaged_testdisk(app)) return Err(std::string(kTestDiskUnavailable));
  HOLVEN_TRY_ASSIGN(std::string destination, check_recovery_destination_path(env, request.destination_path));
  // Being unable to tell which disk the destination is on stops the launch as an error, just as a
  // destination on the source does.
  HOLVEN_TRY_ASSIGN(bool on_source, check_path_off_source_disk(access, destination, source));
  if (on_source) return Err(std::string("Choose a recovery destination on another physical drive from the source"));
  // One id names the job in the broker's request, the event and the registry key, so the three can
  // be matched.
  std::string undelete_id = jobs::new_operation_id(env, jobs::kFilesystemRecoveryKind, state.next_operation_number());
  acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  HOLVEN_TRY_ASSIGN(protocol::PrivilegedSourceIdentity identity, acquisition::build_privileged_source_identity(facts));

  protocol::TestDiskUndeleteOperation operation;
  operation.job =
      privileged_job_for(undelete_id, source, std::move(identity), workspace, request.acknowledge_system_volume_risk);
  operation.analysis_id = request.analysis_job_id;
  operation.candidate_id = request.candidate_id;
  // Taken from the stored analysis, not from the source as just resolved, so the request carries
  // the sample that was analysed.
  operation.expected_source_sample_sha256 = analysis.fingerprint.sample_sha256;
  operation.destination_root = destination;

  PrivilegedUndeleteContext context;
  context.app = app;
  context.state = state;
  context.job = job;
  context.analysis = analysis;
  context.workspace = workspace;
  context.destination = destination;
  context.request = BrokerOperation{std::move(operation)};
  context.analysis_job_id = request.analysis_job_id;
  context.undelete_job_id = undelete_id;
  context.registry_key = std::string(jobs::kFilesystemRecoveryKeyPrefix) + undelete_id;
  context.cancel = jobs::new_cancel_flag();
  // Copied out first because the call below moves the context into the lambda, and the order in
  // which arguments are evaluated is not fixed.
  std::string key = context.registry_key;
  jobs::CancelFlag cancel = context.cancel;
  // The lambda moves its context into the worker, so it can be run once. If the start fails, its
  // error is returned and no id is handed out.
  HOLVEN_TRY(start_registered_worker(
      app, state, key, cancel, kUndeleteWorkerNotStarted,
      [context = std::move(context)]() mutable { run_privileged_undelete_worker(std::move(context)); }));
  return undelete_id;
}

// Makes the catalog and the cache agree with the workspace just used. The catalog comes first, and
// its failure returns before the cache is touched.
Result<void, std::string> adopt_reselected_analysis_workspace(const shell::AppState& state,
                                                              const catalog::ScanJob& job,
                                                              const std::string& workspace,
                                                              const CompletedAnalysis& analysis) {
  if (!json::is_valid_utf8(workspace)) return Err(std::string("The reselected workspace path is not valid Unicode"));
  // An undelete from the saved workspace leaves the row alone. The final output path is passed
  // back as it was, since the call takes both paths.
  if (!job.working_output_path || *job.working_output_path != workspace) {
    HOLVEN_TRY(jobs::with_catalog(state.catalog, [&](catalog::Connection& conn) {
      return catalog::set_output_paths(conn, job.id, workspace, job.final_output_path);
    }));
  }
  // A failed lock is ignored: the analysis can be reopened from its durable record.
  if (auto cache = state.analyses->lock(); cache.ok()) remember_completed_analysis(**cache, job.id, analysis);
  return {};
}

}  // namespace holven::analysis
