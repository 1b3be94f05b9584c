/*
 * Takes one filesystem analysis from its source to a final job status, event and registry release,
 * on a worker thread registered before it starts. The disk-image worker runs TestDisk on an
 * existing image. The image-first worker obtains an image through the broker and checks it, then
 * takes a result from the boot-sector probe or from TestDisk. Both shape the outcome as a TestDisk
 * run, drop candidates beyond the image and save the rest between two destination checks. They
 * share the catalog, the cache of analyses and the operation registry through the app state, and
 * the registry entry goes last.
 */
#include "app/analysis/analysis_workers.h"

#include <cstring>
#include <limits>
#include <utility>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/source_imaging.h"
#include "app/acquisition/workspace.h"
#include "app/analysis/analysis_report.h"
#include "app/analysis/analysis_start.h"
#include "app/analysis/record/candidate_rules.h"
#include "app/analysis/record/durable_record.h"
#include "app/analysis/testdisk_passes.h"
#include "app/catalog/catalog_open.h"
#include "app/jobs/catalog_lock.h"
#include "app/privileged/client/follow.h"
#include "app/privileged/client/session.h"
#include "app/records/command_error.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_mounts.h"
#include "src/acquisition/map_files.h"
#include "src/core/white_space.h"

namespace holven::analysis {
namespace {

using engines::TestDiskRunStatus;

constexpr std::string_view kAnalysisIncomplete = "TestDisk analysis did not complete successfully";
constexpr std::string_view kSavedUnsafely = "Filesystem analysis completed but could not be saved safely: ";
// Four letters padded with four spaces to eight bytes, the full width of the OEM field it is
// compared with. The spaces are part of the match.
constexpr std::string_view kNtfsOem = "NTFS    ";

// Builds the value from the last byte down to the first, so the first byte ends up lowest: bytes
// 00 02 with width 2 give 0x02, then 0x0200, which is 512. The loop tests the index before
// lowering it, so the unsigned counter never wraps inside the body and width 0 gives 0. A width
// above 8 would shift the top bytes out.
std::uint64_t little_endian(const unsigned char* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// The outcome of the emit is dropped on purpose: an event that cannot be delivered must not keep
// the caller from releasing its registration.
void emit_complete(const shell::ApplicationHandle& app, const std::string& job_id,
                   std::optional<records::FilesystemAnalysisReport> report,
                   std::optional<records::CommandError> error) {
  (void)shell::emit_ui_event(app, records::FilesystemCompleteEvent{job_id, std::move(report), std::move(error)});
}

// Saves a completed analysis: assembled (rules, then the source again),
// destination checked, written, destination checked again.
Result<CompletedAnalysis, std::string> save_completed_analysis(const storage::StorageAccess& storage,
                                                              const AnalysisSourceFingerprint& fingerprint,
                                                              const engines::TestDiskRunResult& run,
                                                              const RecoveryDestinationIdentity& root,
                                                              const storage::OutputDirectoryBinding& directory,
                                                              const std::string& job_id) {
  storage::DestinationAccess access = storage::destination_access(storage);
  // Assembly comes before any write, so refused candidates or a changed source end the save with
  // nothing written for this job.
  HOLVEN_TRY_ASSIGN(CompletedAnalysis analysis, assemble_completed_analysis(storage, fingerprint, run.candidates));
  HOLVEN_TRY(storage::verify_destination_and_output(access, root, directory, std::nullopt));
  HOLVEN_TRY(persist_filesystem_analysis(storage, root.canonical_path, job_id, analysis));
  // Repeated because the destination could change during the write. An error here makes the whole
  // save fail, although the record has already been written.
  HOLVEN_TRY(storage::verify_destination_and_output(access, root, directory, std::nullopt));
  return analysis;
}

// The candidates that run past the image leave the run, each with a line in
// its diagnostics: the rest of the analysis is saved and reported.
void leave_out_past_image(engines::TestDiskRunResult& run, std::uint64_t capacity) {
  // The list itself is shortened, so validation, saving and the report all work on what is left.
  // This has to run before the save, where one candidate beyond the image would make the rules
  // refuse the whole list.
  for (std::string& line : leave_out_candidates_past_image(run.candidates, capacity)) {
    run.diagnostics.push_back(std::move(line));
  }
}

// A failed save as the page hears it. A list of candidates the rules refuse
// is TestDisk's answer about this image, not a failed read or write, and the
// same image gives the same answer again.
records::CommandError save_failure(std::string message, bool refused_by_rules) {
  if (refused_by_rules) return records::CommandError::make("unknown", message, false);
  return records::classify_error_message(std::move(message));
}

// Callers have already persisted the analysis, so a poisoned lock costs only the cached copy and
// the job can still become ready.
void remember(const shell::AppState& state, const std::string& job_id, CompletedAnalysis analysis) {
  auto cache = state.analyses->lock();
  if (!cache.ok()) return;
  remember_completed_analysis(**cache, job_id, std::move(analysis));
}

// Ends a failed job in a fixed order: status, event, release. The catalog and the page get the
// same text, and no report goes with it. The registration is held until the event has been sent.
void fail_analysis(const shell::ApplicationHandle& app, const shell::AppState& state, const std::string& job_id,
                   const jobs::CancelFlag& cancel, const std::string& message, bool refused_by_rules = false) {
  set_analysis_job_status(state, job_id, JobStatus::Failed, message);
  emit_complete(app, job_id, std::nullopt, save_failure(message, refused_by_rules));
  release_analysis_registration(state, job_id, cancel);
}

// A broker that died while it had the source's volumes away (killed, or
// out of memory) left its restore record beside the image, and root's
// store keeps what to mount. A live analysis is never resumed, so its own
// end does what the broker's would have: one more run of the job, told to
// stop before it copies, takes the recorded dismount as its own and mounts
// the volumes again at its end, record included. What it left: whether the
// record is gone, and whether the volumes are mounted (the broker's result
// says so also when something at the record's name, a link or a folder,
// kept the record from going).
struct SourceAfterBrokerDeath {
  // Decides whether the image and map may be deleted: true only if a lookup succeeded and found
  // nothing at the record's path.
  bool record_gone = false;
  // Decides only what the failure message says. It can be true while the record is still there,
  // but never false once the record is gone.
  bool mounts_back = false;
};
SourceAfterBrokerDeath restore_source_after_broker_death(const storage::DestinationAccess& access,
                                                         const ImageFirstWorkerContext& c) {
  const std::string record = platform::join_path(c.workspace, acquisition::restore_record_file_name(c.job_id));
  // A lookup that fails counts as "not gone". Otherwise a folder that cannot be read for a moment
  // would lead to deleting the image while volumes still wait to be mounted.
  auto gone = [&] {
    auto left = acquisition::artifact_exists(*access.env, record, "source-mount restoration record");
    return left.ok() && !left.value();
  };
  // The usual case: without a record there is nothing to mount, so no second broker session is
  // opened.
  if (gone()) return {true, true};
  // Works on a copy, so the resume flag set below does not reach the request kept in the worker's
  // context.
  protocol::BrokerOperation request = c.request;
  if (auto* op = std::get_if<protocol::AcquireImageOperation>(&request.value)) op->resume = true;
  auto session = client::open_broker_session(access, request);
  if (!session.ok()) return {};
  // A fresh flag and not the job's own, which may well be unset after an ordinary failure. It is
  // raised before the run is followed, so the run sees the stop from its start.
  jobs::CancelFlag stop = jobs::new_cancel_flag();
  stop->store(true);
  // The empty emitter keeps this run's progress from the page, which would otherwise see a failing
  // analysis start to copy again.
  auto ran = client::follow_broker_filesystem_run(access, *session, stop, [](std::string_view, const std::string&) {},
                                                  c.job_id);
  session->remove_if_verified(access);
  // Looked up again after the run, because the run itself may have removed the record. Whether the
  // run could be followed is judged separately below.
  SourceAfterBrokerDeath after{gone(), false};
  if (ran.ok()) {
    const auto* failed = std::get_if<protocol::BrokerTerminal::Failure>(&ran->terminal.value);
    // A run that ended without a failure restored what it held.
    after.mounts_back =
        failed == nullptr || failed->error.message.starts_with(storage::kMountsRestoredRecordKept);
  }
  // The missing record is proof enough: if following the run failed but the record is gone, the
  // answer is still {true, true}.
  after.mounts_back = after.mounts_back || after.record_gone;
  return after;
}

// A live analysis is never resumed: once it fails, the image and journal it
// made (as large as the source) go, after the source's volumes its broker
// left away are back. Where they cannot (a broker still holds them, or the
// volumes could not be brought back: the approval was refused, the drive is
// gone), the message says what they hold and that deleting the job frees it.
std::string free_failed_workspace(const shell::AppState& state, const storage::DestinationAccess& access,
                                  const ImageFirstWorkerContext& c, std::string message) {
  // Has to come before the deletion below, which depends on its answer. It may start a broker run,
  // so no lock is held here.
  const SourceAfterBrokerDeath after = restore_source_after_broker_death(access, c);
  const bool mounts_back = after.mounts_back;
  auto job = jobs::with_catalog(state.catalog, [&](catalog::Connection& conn) { return catalog::get_job(conn, c.job_id); });
  // The order of the tests matters: the removal stands last and is tried only when the record is
  // gone and the catalog still has the job. If any test fails, including the removal itself, the
  // message goes on to say what is still held.
  if (after.record_gone && job.ok() && job.value() && acquisition::remove_acquisition_artifacts(access, **job).ok()) {
    return message;
  }
  // Calculated from the bound capacity and the journal length, not measured on disk, so an
  // acquisition that stopped early reports the same figure as a full one.
  const std::uint64_t held = c.acquisition.source_capacity_bytes + acquisition::kJournalLength;
  // Closes the first sentence only if it is still open: "Read failed" becomes "Read failed."
  // before the next one is added. The empty test guards back(), which must not be called on an
  // empty string.
  if (!message.empty() && message.back() != '.') message += '.';
  message += " Its working image and checkpoint (" + std::to_string(held) +
             " bytes) stay in the image workspace until the job is deleted";
  // Deleting the job does not bring them back either: only a broker run of
  // the disk mounts what root's store holds for it.
  if (!mounts_back) message += std::string(". ") + std::string(kVolumesStillAway);
  return message;
}

// The broker's acquisition, checked against the bound artifacts, the image,
// its map and the catalog; the result once all of them agree.
Result<protocol::BrokerAcquisitionResult, std::string> acquire_image(const ImageFirstWorkerContext& c,
                                                                     const storage::DestinationAccess& access) {
  // The handle is an optional in the context, and both workers dereference it without a test, so
  // whoever fills the context must set it.
  const shell::ApplicationHandle& app = *c.app;
  platform::Env& env = *access.env;
  protocol::BrokerOperation request = c.request;
  HOLVEN_TRY_ASSIGN(client::BrokerSession session, client::open_broker_session(access, request));
  auto followed = client::follow_broker_filesystem_run(access, session, c.cancel, client::emitter_for(app), c.job_id);
  // Done before the result is looked at, so the session is cleaned up on every return below,
  // failed or not.
  session.remove_if_verified(access);
  if (!followed.ok()) return Err(std::move(followed).error());
  // A terminal failure becomes this function's error. A terminal success can still carry a
  // cancelled or failed acquisition status, which is passed through for the worker to sort out.
  if (auto* failure = std::get_if<protocol::BrokerTerminal::Failure>(&followed->terminal.value)) {
    return Err(failure->error.message);
  }
  auto& success = std::get<protocol::BrokerTerminal::Success>(followed->terminal.value);
  auto* found = std::get_if<protocol::BrokerAcquisitionResult>(&success.result.value);
  if (found == nullptr) return Err(std::string("The privileged broker returned the wrong acquisition result"));
  protocol::BrokerAcquisitionResult result = std::move(*found);
  const catalog::AcquisitionBinding& bound = c.acquisition;
  // The broker must report exactly what the catalog bound to this job before anything at those
  // paths is opened. Paths go through same_path, while capacity, identity and fingerprint must be
  // equal as they stand.
  if (!storage::same_path(result.image_path, bound.image_path) || !storage::same_path(result.map_path, bound.map_path) ||
      result.source_capacity_bytes != bound.source_capacity_bytes ||
      result.artifact_identity != bound.artifact_identity || result.source_fingerprint != bound.source_fingerprint) {
    return Err(std::string("The privileged broker returned unexpected filesystem-analysis image artifacts"));
  }
  HOLVEN_TRY(storage::verify_recovery_destination(access, c.workspace_identity, c.source_media));
  auto image = env.open(bound.image_path, platform::OpenOptions::inspect());
  if (!image.ok()) return Err("Could not verify the acquired image: " + platform::os_error_text(image.error()));
  auto loaded = acquisition::load_acquisition_map(env, bound.map_path);
  if (!loaded.ok()) return Err("Could not verify the acquisition map: " + loaded.error().text());
  // A map that does not exist loads without an error but with no value, so it needs a test of its
  // own before the dereference below.
  if (!loaded.value()) return Err(std::string("The acquisition map is missing"));
  const acquisition::AcquisitionMap& map = *loaded.value();
  // Identity is checked on the open handle, together with the map and the workspace's volume, so
  // that a matching path alone is not enough.
  HOLVEN_TRY_ASSIGN(const bool ours, acquisition::is_bound_image(env, *image, result.artifact_identity, &map,
                                                                 c.workspace_identity.volume_uuid));
  if (!ours) return Err(std::string("The acquired filesystem image identity does not match the broker result"));
  image->reset();
  // Indexed by the numeric value of the extent kind, so those values must stay within 0 to 2; a
  // further kind needs a larger array. Extents of 4096 recovered, 512 unreadable and 1024
  // recovered bytes add up to 5120 recovered, 512 unreadable and 0 pending.
  std::uint64_t sums[3] = {0, 0, 0};
  for (const auto& extent : map.extents) sums[static_cast<std::size_t>(extent.state.kind)] += extent.length;
  if (map.source.capacity_bytes != result.source_capacity_bytes ||
      map.source.fingerprint != result.source_fingerprint ||
      map.destination.artifact_id != result.artifact_identity ||
      sums[static_cast<std::size_t>(acquisition::ExtentStateKind::Pending)] != result.pending_bytes ||
      sums[static_cast<std::size_t>(acquisition::ExtentStateKind::Recovered)] != result.recovered_bytes ||
      sums[static_cast<std::size_t>(acquisition::ExtentStateKind::Unreadable)] != result.unreadable_bytes) {
    return Err(std::string("The acquired filesystem image, map, and broker accounting do not match"));
  }
  catalog::AcquisitionProgress progress;
  // Completion is tested first, so a cancelled acquisition is stored as failed here, while the
  // worker marks the job itself as cancelled. A completed one with 512 unreadable bytes becomes
  // CompletedWithUnreadableRegions, with 0 it becomes Completed.
  progress.status = result.status != protocol::BrokerRunStatus::Completed ? AcquisitionStatus::Failed
                    : result.unreadable_bytes > 0                          ? AcquisitionStatus::CompletedWithUnreadableRegions
                                                                           : AcquisitionStatus::Completed;
  progress.recovered_bytes = result.recovered_bytes;
  progress.unreadable_bytes = result.unreadable_bytes;
  progress.pending_bytes = result.pending_bytes;
  progress.pass = result.pass;
  // Unlike the final job status, this update must succeed: a catalog error makes the acquisition
  // fail even though the image passed its checks.
  HOLVEN_TRY(jobs::with_catalog(c.state.catalog, [&](catalog::Connection& conn) {
    return catalog::update_acquisition_progress(conn, c.job_id, progress);
  }));
  return result;
}

}  // namespace

void set_analysis_job_status(const shell::AppState& state, const std::string& job_id, JobStatus status,
                             const std::optional<std::string>& message) {
  // The lock lasts to the end of the function and so covers the durable write. It is free again
  // before the caller sends the event.
  auto locked = state.catalog->lock();
  if (!locked.ok()) return;
  catalog::Connection& conn = **locked;
  // How an analysis ended is on disk before anyone is told it ended: a
  // power cut after "ready" must not bring back a run that never finished.
  (void)catalog::durably(conn, [&] { return catalog::update_job_status(conn, job_id, status, message); });
}

Result<void, std::string> start_registered_worker(const shell::ApplicationHandle& app, const shell::AppState& state,
                                                  const std::string& key, const jobs::CancelFlag& cancel,
                                                  std::string_view not_started, shell::Task worker) {
  {
    // The inner block ends the lock before the thread starts. The failure path below locks the
    // same registry again and would block on itself if this lock were still held.
    auto registry = state.operations->lock();
    if (!registry.ok()) return Err(std::string(kFilesystemStateUnavailable));
    (*registry)->insert(key, cancel);
  }
  // The entry is already in place at this point. If it were added after the start, a worker that
  // ends at once would find nothing to remove and its entry would stay behind.
  auto started = app.runtime().spawn_thread("fs-worker", std::move(worker));
  if (!started.ok()) {
    release_analysis_registration(state, key, cancel);
    return Err(std::string(not_started) + started.error());
  }
  return {};
}

void release_analysis_registration(const shell::AppState& state, const std::string& key,
                                   const jobs::CancelFlag& own) {
  // With a poisoned registry the entry stays, but the worker has already set its status and sent
  // its event by then.
  auto registry = state.operations->lock();
  if (!registry.ok()) return;
  (*registry)->remove_own(key, own);
}

void run_filesystem_analysis_worker(DiskImageWorkerContext context) {
  const shell::ApplicationHandle& app = *context.app;
  storage::StorageAccess storage = shell::storage_access(app);
  AnalysisDestination destination{storage::destination_access(storage), context.job_root, context.job_directory,
                                  std::nullopt};
  auto ran = run_testdisk_analysis(app, context.job_id, context.fingerprint.canonical_path, context.testdisk,
                                   context.job_directory.canonical_path, destination, context.second_pass, false, {},
                                   AnalysisLiveSource{}, context.cancel);
  // TestDisk gave no run at all, so there is nothing to build a report from and the page gets only
  // the error.
  if (!ran.ok()) {
    set_analysis_job_status(context.state, context.job_id, JobStatus::Failed, ran.error());
    emit_complete(app, context.job_id, std::nullopt, records::classify_error_message(ran.error()));
    release_analysis_registration(context.state, context.job_id, context.cancel);
    return;
  }
  engines::TestDiskRunResult& run = ran.value();
  // Done before the status is looked at, so the report of a cancelled or failed run is trimmed in
  // the same way.
  leave_out_past_image(run, context.fingerprint.size);
  // Starts as failed, so only an explicit cancellation or a completed save can change the outcome.
  JobStatus status = JobStatus::Failed;
  std::optional<std::string> message;
  bool refused_by_rules = false;
  switch (run.status) {
    case TestDiskRunStatus::Cancelled:
      status = JobStatus::Cancelled;
      break;
    case TestDiskRunStatus::Failed:
      message = std::string(kAnalysisIncomplete);
      break;
    case TestDiskRunStatus::Completed: {
      auto saved = save_completed_analysis(storage, context.fingerprint, run, context.job_root, context.job_directory,
                                           context.job_id);
      if (!saved.ok()) {
        message = std::string(kSavedUnsafely) + saved.error();
        // The failed save hands back only text. Running the rules again on the same candidates and
        // size tells a refusal apart from a read or write error.
        refused_by_rules = !validate_partition_candidates(run.candidates, context.fingerprint.size).ok();
      } else {
        // Cached before the status is set, so that a job seen as ready can normally be found in
        // the cache at once.
        remember(context.state, context.job_id, std::move(saved).value());
        status = JobStatus::Ready;
      }
      break;
    }
  }
  set_analysis_job_status(context.state, context.job_id, status, message);
  std::optional<records::CommandError> error;
  // Only a failed save reaches the page as an error; a failed or cancelled
  // TestDisk run speaks through its report.
  if (message && run.status == TestDiskRunStatus::Completed) error = save_failure(*message, refused_by_rules);
  emit_complete(app, context.job_id, build_analysis_report(context.source_path, run, std::nullopt), std::move(error));
  release_analysis_registration(context.state, context.job_id, context.cancel);
}

void run_image_first_analysis_worker(ImageFirstWorkerContext context) {
  const ImageFirstWorkerContext& c = context;
  const shell::ApplicationHandle& app = *c.app;
  storage::StorageAccess storage = shell::storage_access(app);
  storage::DestinationAccess access = storage::destination_access(storage);
  platform::Env& env = app.env();
  // The workspace is freed while the arguments are built, before fail_analysis starts, because the
  // cleanup may extend the message. The job therefore stays registered and without a final status
  // until the cleanup is over.
  auto fail = [&](const std::string& message, bool refused_by_rules = false) {
    fail_analysis(app, c.state, c.job_id, c.cancel, free_failed_workspace(c.state, access, c, message),
                  refused_by_rules);
  };

  auto acquired = acquire_image(c, access);
  if (!acquired.ok()) return fail(acquired.error());
  const protocol::BrokerAcquisitionResult& image = acquired.value();
  // A cancellation is not a failure: it bypasses `fail`, so no restoring run starts and the page
  // gets a short report instead of an error.
  if (image.status == protocol::BrokerRunStatus::Cancelled) {
    set_analysis_job_status(c.state, c.job_id, JobStatus::Cancelled, std::nullopt);
    records::FilesystemAnalysisReport report;
    report.source_path = c.source_label;
    report.status = "cancelled";
    report.diagnostics = {"Source imaging was cancelled before filesystem analysis"};
    emit_complete(app, c.job_id, std::move(report), std::nullopt);
    return release_analysis_registration(c.state, c.job_id, c.cancel);
  }
  // The broker finished in order but its acquisition did not. Its own message is preferred, and
  // the fixed text covers the case where it sent none.
  if (image.status == protocol::BrokerRunStatus::Failed) {
    return fail(image.error_message.value_or("The privileged source acquisition stopped before completion"));
  }
  // From here on the finished image is the source, not the drive. This fingerprint is what the
  // image is held against when the analysis is assembled.
  auto fingerprint = fingerprint_disk_image(env, c.acquisition.image_path);
  if (!fingerprint.ok()) return fail(fingerprint.error());
  auto directory = storage::create_private_output_directory(
      access, c.workspace_identity, platform::join_path(c.workspace_identity.canonical_path, c.job_id), c.source_media);
  if (!directory.ok()) return fail(directory.error());

  std::optional<engines::TestDiskRunResult> run;
  // Only the presence of a label matters here, not its text. Without one the image goes straight
  // to TestDisk.
  if (c.volume_label) {
    if (auto candidate = probe_ntfs_volume_image(env, c.acquisition.image_path, c.acquisition.source_capacity_bytes,
                                                 c.volume_label)) {
      (void)shell::emit_ui_event(app, records::FilesystemProgressEvent{
                                          c.job_id, "analysis",
                                          std::string("Verified the NTFS filesystem in the read-only source image")});
      // Filled in like a completed partition-list run with exit code 0, so the trimming, saving
      // and reporting below need no separate path for a probed volume.
      engines::TestDiskRunResult probed;
      probed.status = TestDiskRunStatus::Completed;
      probed.exit_code = 0;
      probed.plan = engines::TestDiskPlan::partition_list();
      probed.job_directory = directory->canonical_path;
      probed.detected_partition_table = engines::TestDiskPartitionTable::None;
      // Read from the candidate before the next line moves it into the list.
      probed.sector_size = candidate->sector_size;
      probed.candidates = {std::move(*candidate)};
      probed.diagnostics = {std::string(kNtfsProbeDiagnostic)};
      run = std::move(probed);
    }
  }
  // Reached when there was no label or the probe found no match. A probe that fails is no error,
  // it just leaves the work to TestDisk.
  if (!run) {
    AnalysisDestination destination{access, c.workspace_identity, *directory, c.source_media,
                                    storage::SpaceHolder::kImageWorkspace};
    auto ran = run_testdisk_analysis(app, c.job_id, c.acquisition.image_path, c.testdisk, directory->canonical_path,
                                     destination, c.second_pass, false, {}, AnalysisLiveSource{}, c.cancel);
    if (!ran.ok()) return fail(ran.error());
    run = std::move(ran).value();
  }
  // Added for both the probed and the TestDisk result, since gaps filled with zeros can affect
  // what either one finds.
  if (image.unreadable_bytes > 0) {
    run->diagnostics.push_back("The read-only source image contains " + std::to_string(image.unreadable_bytes) +
                               " unreadable bytes recorded as zero-filled gaps");
  }
  leave_out_past_image(*run, fingerprint->size);
  // The lambda gives the HOLVEN_TRY steps a place to return to: their error lands in `saved`, and
  // the worker can still end the job through `fail`.
  auto saved = [&]() -> Result<CompletedAnalysis, std::string> {
    HOLVEN_TRY_ASSIGN(CompletedAnalysis analysis, assemble_completed_analysis(storage, *fingerprint, run->candidates));
    HOLVEN_TRY(storage::verify_destination_and_output(access, c.workspace_identity, *directory, c.source_media));
    HOLVEN_TRY(persist_filesystem_analysis(storage, c.workspace_identity.canonical_path, c.job_id, analysis));
    HOLVEN_TRY(storage::verify_destination_and_output(access, c.workspace_identity, *directory, c.source_media));
    return analysis;
  }();
  if (!saved.ok()) {
    return fail(saved.error(), !validate_partition_candidates(run->candidates, fingerprint->size).ok());
  }
  JobStatus status = JobStatus::Failed;
  std::optional<std::string> message;
  switch (run->status) {
    case TestDiskRunStatus::Completed:
      remember(c.state, c.job_id, std::move(saved).value());
      status = JobStatus::Ready;
      break;
    case TestDiskRunStatus::Cancelled:
      status = JobStatus::Cancelled;
      break;
    case TestDiskRunStatus::Failed:
      message = "TestDisk image analysis did not complete successfully";
      break;
  }
  set_analysis_job_status(c.state, c.job_id, status, message);
  emit_complete(app, c.job_id, build_analysis_report(c.source_label, *run, c.undelete_block_reason), std::nullopt);
  release_analysis_registration(c.state, c.job_id, c.cancel);
}

std::optional<engines::TestDiskPartitionCandidate> probe_ntfs_volume_image(platform::Env& env,
                                                                           const std::string& image_path,
                                                                           std::uint64_t capacity,
                                                                           const std::optional<std::string>& label) {
  auto opened = env.open(image_path, platform::OpenOptions::inspect());
  if (!opened.ok()) return std::nullopt;
  unsigned char sector[512];
  auto read = platform::read_fully(env, *opened, sector, sizeof sector);
  // A file shorter than 512 bytes is turned away here, so every fixed offset below lies inside
  // bytes that were really read.
  if (!read.ok() || *read != sizeof sector) return std::nullopt;
  // In an NTFS boot sector the OEM name follows a three-byte jump instruction. The length is given
  // explicitly because the field has no terminating zero.
  if (std::memcmp(sector + 3, kNtfsOem.data(), kNtfsOem.size()) != 0) return std::nullopt;
  std::uint64_t bytes_per_sector = little_endian(sector + 11, 2);
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 520 & 519 is 512
  // and is refused. The lower bound also keeps zero out of the division below.
  if (bytes_per_sector < 512 || bytes_per_sector > 4096 || (bytes_per_sector & (bytes_per_sector - 1)) != 0) {
    return std::nullopt;
  }
  std::uint64_t total_sectors = little_endian(sector + 40, 8);
  // Zero is refused because the last sector is calculated as the count minus one and would wrap.
  // The division tests for overflow before the multiplication can happen.
  if (total_sectors == 0 || total_sectors > std::numeric_limits<std::uint64_t>::max() / bytes_per_sector) {
    return std::nullopt;
  }
  std::uint64_t length = bytes_per_sector * total_sectors;
  // A volume may be shorter than the image but not longer: 2048 sectors of 512 bytes need a
  // capacity of at least 1048576.
  if (length > capacity) return std::nullopt;

  engines::TestDiskPartitionCandidate candidate;
  candidate.id = engines::testdisk_candidate_id(0, total_sectors);
  candidate.index = 1;
  candidate.status = engines::TestDiskPartitionStatus::Primary;
  candidate.filesystem = engines::TestDiskFilesystem::Ntfs;
  // A label made up of white space alone is left unset, so the candidate does not carry an empty
  // name.
  if (label) {
    std::string trimmed(trim_white_space(*label));
    if (!trimmed.empty()) candidate.label = std::move(trimmed);
  }
  candidate.start_sector = 0;
  // The end is inclusive: 2048 sectors run from 0 to 2047.
  candidate.end_sector = total_sectors - 1;
  candidate.sector_count = total_sectors;
  // The range check above limits the value to 4096, so narrowing it to 32 bits loses nothing.
  candidate.sector_size = static_cast<std::uint32_t>(bytes_per_sector);
  candidate.byte_offset = 0;
  candidate.byte_length = length;
  candidate.confidence = engines::TestDiskConfidence::High;
  // Agrees with the partition-list plan that the image-first worker gives the probed run.
  candidate.found_by = engines::TestDiskPass::PartitionList;
  candidate.virtual_only = true;
  candidate.description = "Verified NTFS filesystem image acquired read-only from the selected logical volume";
  return candidate;
}

}  // namespace holven::analysis
