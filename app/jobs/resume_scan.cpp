/*
 * Picks a stored scan job up again after its disk image was finished or paused, and starts a
 * worker to carry it on. The request is checked against the running operations and the job's
 * catalog row, then a plan is built from the acquisition status: a finished image is scanned as it
 * is, while a paused one first gets an operation that goes on imaging. Both ways share the choice
 * of output directory. The catalog is told of the resume only after the whole plan has succeeded,
 * and the worker starts after that, so a job refused earlier keeps its stored state.
 */
#include "app/jobs/resume_scan.h"

#include <filesystem>
#include <optional>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/deep_scan_plan.h"
#include "app/jobs/scan_jobs.h"
#include "app/jobs/scan_worker.h"
#include "app/jobs/start_scan.h"
#include "app/privileged/protocol/control_files.h"
#include "app/runtime/blocking_command.h"
#include "app/storage/source_facts.h"
#include "app/storage/source_resolution.h"
#include "src/acquisition/map_files.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"

namespace holven::jobs {
namespace {

// Empty text counts as blank too, since the search finds no other character in it.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Works on the text alone and never asks the disk. "/a/b.img" gives "/a", a bare "b.img" gives an
// empty string, and "/" gives "/" again, so callers have to test for a result that is no real
// parent.
std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Whether the source's encryption state is unknown. Only a physical disk
// may carry the unknown-encryption consent: the broker refuses it for a
// volume, whose containing disk an unprivileged inventory often cannot probe.
bool unknown_disk_encryption(const storage::ResolvedSource& source) {
  const storage::ListedDisk* disk = source.disk();
  return disk != nullptr && !disk->encryption_inventory_complete;
}

// Plans a scan of an image that is already whole: the source is not looked up again and no imaging
// operation goes into the plan.
Result<DeepScanPlan, std::string> plan_completed(const storage::DestinationAccess& access, const catalog::ScanJob& job,
                                                 const std::string& job_id) {
  HOLVEN_TRY_ASSIGN(acquisition::CompletedAcquisition image, acquisition::load_completed_acquisition(access, job));
  if (!job.acquisition_source_capacity_bytes) return Err(std::string("The completed acquisition capacity is missing"));
  // Has to run before image.workspace is moved into the plan below, because a job without a
  // recorded output path gets its output inside that workspace.
  HOLVEN_TRY_ASSIGN(PlannedOutput output, resolve_planned_deep_scan_output(access, job, image.workspace, job_id));
  const std::uint64_t capacity = *job.acquisition_source_capacity_bytes;
  DeepScanPlan plan;
  plan.acquisition_capacity = capacity;
  // Progress counts the capacity twice, once for imaging and once for scanning. With a capacity of
  // 100 the total is 200 and the scan starts at 100, so the bar opens at half.
  plan.progress_total = doubled_capacity(capacity);
  plan.progress_base = capacity;  // the imaging half is done
  plan.scan_path = image.image_path;
  plan.source_path = job.source_path;
  plan.image_workspace = std::move(image.workspace);
  plan.destination = std::move(output.parent);
  plan.output_directory = std::move(output.path);
  // The output path is the recorded one or is derived from the job id, so it is the same at each
  // resume and an earlier attempt may already have made the directory.
  plan.replace_empty_output = true;
  // A job with no recorded scope compares unequal here and gets false.
  plan.deleted_space_view = job.acquisition_scope == acquisition::kLogicalVolumeScope;
  if (image.unreadable_bytes > 0) plan.image_warning = unreadable_image_warning(image.unreadable_bytes);
  return plan;
}

// The file at the paused image's name is the job's image (is_bound_image
// with what its checkpoint records), asked before anyone is asked to approve
// a broker that would write into it.
Result<void, std::string> check_paused_image(platform::Env& env, const catalog::ScanJob& job,
                                             const RecoveryDestinationIdentity& workspace) {
  // The image path, map path and artifact identity are dereferenced without a test: plan_paused
  // calls this only after it has found both files and the identity.
  auto image = env.open(*job.acquisition_image_path, platform::OpenOptions::inspect());
  if (!image.ok()) return Err("Could not reopen the acquisition image: " + platform::os_error_text(image.error()));
  auto loaded = acquisition::load_acquisition_map(env, *job.acquisition_map_path);
  // A checkpoint that fails to load and one that holds nothing both leave this null, and the image
  // is then judged without it. The pointer reaches into loaded, which must outlive the check
  // below.
  const acquisition::AcquisitionMap* saved = loaded.ok() && loaded.value() ? &*loaded.value() : nullptr;
  HOLVEN_TRY_ASSIGN(const bool bound, acquisition::is_bound_image(env, image.value(), *job.acquisition_artifact_identity,
                                                                  saved, workspace.volume_uuid));
  if (!bound) return Err(std::string(acquisition::kPausedImageReplaced));
  return {};
}

// Plans the rest of an interrupted imaging. The source is found again by its recorded identity and
// capacities, then the workspace, the two working files and the image itself are checked, and only
// then is the operation built. Each optional field of the job is tested before it is dereferenced,
// so a new use of one must stay below its test.
Result<DeepScanPlan, std::string> plan_paused(const storage::StorageAccess& storage_access,
                                              const storage::DestinationAccess& access, const catalog::ScanJob& job,
                                              const std::string& job_id) {
  if (!job.acquisition_scope) return Err(std::string("The paused acquisition has no source scope binding"));
  if (!job.source_media_identity) return Err(std::string("The paused acquisition has no physical-media identity"));
  if (!job.source_media_capacity_bytes) return Err(std::string("The paused acquisition has no physical-media capacity"));
  if (!job.acquisition_source_capacity_bytes) return Err(std::string("The paused acquisition has no source capacity"));
  const std::uint64_t capacity = *job.acquisition_source_capacity_bytes;
  HOLVEN_TRY_ASSIGN(storage::ResolvedSource source,
                    storage::resolve_paused_acquisition_source(storage_access, *job.acquisition_scope,
                                                               *job.source_media_identity,
                                                               *job.source_media_capacity_bytes, capacity,
                                                               job.acquisition_source_volume_uuid));
  // A source is either a disk or a volume, so a null disk means the volume can be read. This is
  // asked afresh because a disk that was an ordinary one when imaging began may have been booted
  // from since.
  bool startup = source.disk() != nullptr ? source.disk()->system_disk : source.volume()->page.system_volume;
  if (startup) {
    return Err(std::string(
        "The paused source is now part of the running startup disk. Attach it to another machine before resuming"));
  }
  // Taken from the source as it is now, not from the job. The same value goes to the eligibility
  // check, the operation's consent and the plan's warning, so the three cannot disagree.
  const bool unknown_encryption = unknown_disk_encryption(source);
  if (source.disk() != nullptr) {
    HOLVEN_TRY(check_whole_media_eligibility(source, unknown_encryption));
  } else if (!source.volume()->page.acquisition_supported) {
    return Err(std::string("The reconnected logical volume is not safe to acquire"));
  }
  if (!job.acquisition_image_path) return Err(std::string("The paused acquisition image path is missing"));
  // A broker of an earlier session may still be imaging (it outlives the
  // window): a second one on the same image is never started.
  if (job.acquisition_map_path && acquisition::acquisition_broker_alive(storage_access.env ? *storage_access.env : platform::Env::real(),
                                                                   *job.acquisition_map_path)) {
    // The broker is looked up by its map path. A job without one skips the question and is refused
    // further down, where the missing map counts as a missing file.
    return Err(std::string(acquisition::kResumeWhileImaging));
  }
  const std::string image_directory = parent_of(*job.acquisition_image_path);
  if (image_directory.empty()) return Err(std::string("The paused acquisition image has no destination directory"));
  acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  // The directory's identity is captured as it stands now, then verified together with the binding
  // of the source's media before anything in it is relied on.
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace, storage::capture_destination_identity(access, image_directory));
  HOLVEN_TRY(storage::verify_recovery_destination(access, workspace, facts.media_binding()));
  // Without both files the broker could only refuse, for some other reason.
  HOLVEN_TRY_ASSIGN(bool image_there, acquisition::artifact_exists(*access.env, *job.acquisition_image_path,
                                                                   "acquisition image"));
  // Stays false when the job records no map path, so that case ends in the same refusal as a map
  // that is gone from the disk.
  bool map_there = false;
  if (job.acquisition_map_path) {
    HOLVEN_TRY_ASSIGN(map_there, acquisition::artifact_exists(*access.env, *job.acquisition_map_path,
                                                              "acquisition checkpoint"));
  }
  if (!image_there || !map_there) return Err(std::string(kWorkingImageMissing));
  if (!job.acquisition_artifact_identity) return Err(std::string("The paused acquisition image identity is missing"));
  HOLVEN_TRY(check_paused_image(*access.env, job, workspace));
  HOLVEN_TRY_ASSIGN(PlannedOutput output, resolve_planned_deep_scan_output(access, job, workspace, job_id));
  HOLVEN_TRY_ASSIGN(protocol::PrivilegedSourceIdentity identity, acquisition::build_privileged_source_identity(facts));
  if (!job.acquisition_source_fingerprint) return Err(std::string("The paused acquisition fingerprint is missing"));
  HOLVEN_TRY_ASSIGN(protocol::PrivilegedWorkspaceIdentity wire, client::check_privileged_workspace(workspace));

  protocol::AcquireImageOperation op =
      acquire_image_operation(job_id, source, std::move(identity), workspace, wire, capacity);
  // These fields make the operation continue the existing image. The artifact identity and the
  // fingerprint are those stored with the job, not values measured now, so they still describe
  // what the paused imaging was working on.
  op.resume = true;
  op.artifact_identity = *job.acquisition_artifact_identity;
  op.source_fingerprint = *job.acquisition_source_fingerprint;
  op.acknowledge_unknown_encryption_whole_media_carve = unknown_encryption;

  // Moves the workspace and the operation away, so everything that reads either of them has to
  // come before this line.
  DeepScanPlan plan = image_first_plan(source, facts, std::move(workspace), std::move(op));
  // The source was found by identity, not by path, so it may be attached under another path now;
  // the plan keeps the one stored with the job.
  plan.source_path = job.source_path;
  plan.unknown_encryption_warning = unknown_encryption;
  plan.destination = std::move(output.parent);
  plan.output_directory = std::move(output.path);
  plan.replace_empty_output = true;
  return plan;
}

}  // namespace

// Chooses where the scan writes. Without a recorded path it is a directory inside the image's own,
// named by the prefix and the job id, so job "a1" gets the prefix followed by "a1". A recorded
// path is kept as it is, and its parent's identity is captured anew.
Result<PlannedOutput, std::string> resolve_planned_deep_scan_output(const storage::DestinationAccess& access,
                                                                    const catalog::ScanJob& job,
                                                                    const RecoveryDestinationIdentity& image_directory,
                                                                    const std::string& job_id) {
  if (!job.final_output_path) {
    return PlannedOutput{platform::join_path(image_directory.canonical_path, std::string(kScanOutputPrefix) + job_id),
                         image_directory};
  }
  const std::string parent = parent_of(*job.final_output_path);
  // A bare name has an empty parent and the root is its own parent; neither leaves a directory to
  // hold the output.
  if (parent.empty() || parent == *job.final_output_path) {
    return Err(std::string("The planned deep-scan output has no parent directory"));
  }
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity captured, storage::capture_destination_identity(access, parent));
  // If the recorded parent is "/data/out" but now resolves to "/mnt/b/out", for example through a
  // link, the resume is refused instead of writing somewhere else.
  if (!storage::same_path(captured.canonical_path, parent)) {
    return Err(std::string("The planned deep-scan output changed location"));
  }
  return PlannedOutput{*job.final_output_path, std::move(captured)};
}

Result<DeepScanPlan, std::string> plan_resumed_scan(const storage::StorageAccess& storage_access,
                                                    const catalog::ScanJob& job, const std::string& job_id) {
  const storage::DestinationAccess access = storage::destination_access(storage_access);
  // A job with no acquisition status is treated as failed and so reaches the refusal in the
  // default case.
  switch (job.acquisition_status.value_or(AcquisitionStatus::Failed)) {
    case AcquisitionStatus::Completed:
    case AcquisitionStatus::CompletedWithUnreadableRegions:
      return plan_completed(access, job, job_id);
    case AcquisitionStatus::Paused:
      return plan_paused(storage_access, access, job, job_id);
    default:
      return Err(std::string("This recovery job has no resumable acquisition state"));
  }
}

// Returns the same job id once a worker has been started, or the message of the first step that
// refused.
Result<std::string, std::string> resume_scan(const shell::ApplicationHandle& app, const shell::AppState& state,
                                             const std::string& job_id) {
  if (job_id.size() > kMaxResumeJobIdBytes || blank(job_id)) {
    return Err(std::string("The paused recovery job identifier is invalid"));
  }
  {
    // The registry is held only for this block, not while the source and files are examined.
    // Another resume of the job can therefore get in afterwards; start_scan_worker can still
    // answer that the job is running.
    auto registry = state.operations->lock();
    if (!registry.ok()) return Err(std::string(kScanStateUnavailable));
    if ((*registry)->contains(job_id)) return Err(std::string(kJobAlreadyRunning));
  }
  HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> found, with_catalog(state.catalog, [&](catalog::Connection& conn) {
                      return catalog::get_job(conn, job_id);
                    }));
  if (!found) return Err(std::string("The paused recovery job was not found"));
  // Refers into found, which must stay in place until the plan is built.
  const catalog::ScanJob& job = *found;
  // A delete that stopped part way left only the delete to finish.
  if (job.error_message == std::optional<std::string>(std::string(kDeleteUnfinished))) {
    return Err(std::string(kDeleteUnfinished));
  }
  if (job.source_kind == "filesystem" || job.source_kind == acquisition::kLiveAnalysisSourceKind) {
    return Err(std::string(kAnalysisNotResumable));
  }
  if (!job.acquisition_resume_available) {
    return Err(std::string("This recovery job has no safely resumable acquisition stage"));
  }
  // Looked up before planning, so a missing engine ends the resume before any source or image is
  // examined.
  std::optional<std::string> engine = shell::packaged_photorec(app);
  if (!engine) return Err(std::string("The packaged PhotoRec recovery engine is unavailable"));

  HOLVEN_TRY_ASSIGN(DeepScanPlan plan, plan_resumed_scan(shell::storage_access(app), job, job_id));
  plan.photorec_executable = std::move(engine);

  // Comes after planning so that a refused plan leaves the job resumable, and before the worker
  // starts so that the worker finds the job already marked as resumed.
  HOLVEN_TRY(with_catalog(state.catalog,
                          [&](catalog::Connection& conn) { return catalog::resume_acquisition_job(conn, job_id); }));
  auto started = start_scan_worker(ScanWorkerContext{app, job_id, std::nullopt, std::move(plan), nullptr, state},
                                   run_resumed_scan_worker);
  // A start refused because the job is already running leaves the status alone, since it belongs
  // to the worker that runs it. Any other failure is stored as the job's error, which undoes the
  // scanning state set just above.
  if (!started.ok()) {
    // The job is scanning again; without a worker it would stay so.
    if (started.error() != kJobAlreadyRunning) set_scan_job_status(state.catalog, job_id, started.error());
    return Err(std::move(started).error());
  }
  return job_id;
}

void resume_scan_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  run_scan_command(std::move(call), app, shell::read_job_id, resume_scan, shell::kResumeSetupWorkerStopped);
}

}  // namespace holven::jobs
