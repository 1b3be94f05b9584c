/*
 * Takes a request to analyse a source from its check through to a running worker, and passes
 * cancellations on to running work. The source is resolved first; a disk-image file then goes
 * straight to its worker, while a live volume or disk passes more checks and gets image files and
 * a broker operation before its worker starts. Each route reports the job row it made through an
 * out-parameter, so that launch_filesystem_analysis can close the row if a later step fails.
 * Starting the worker is the last step that can fail on either route.
 */
#include "app/analysis/analysis_start.h"

#include <utility>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/image_seal.h"
#include "app/acquisition/workspace.h"
#include "app/analysis/analysis_workers.h"
#include "app/analysis/record/fingerprint.h"
#include "app/analysis/undelete_start.h"
#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/operation_id.h"
#include "app/jobs/scan_jobs.h"
#include "app/records/command_error.h"
#include "app/storage/output_directories.h"
#include "app/storage/source_facts.h"
#include "app/storage/source_identity.h"
#include "src/json/utf8.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"

namespace holven::analysis {
namespace {

constexpr std::string_view kFolderMovedVolume =
    "The selected folder now maps to a different volume. Reselect it before scanning";
constexpr std::string_view kFolderNeedsToken =
    "Refresh the source list and explicitly reselect this folder before filesystem analysis";
constexpr std::string_view kWorkspaceForLiveOnly =
    "A separate filesystem-analysis workspace is used only for live physical disks";
constexpr std::string_view kImagePathNotUnicode = "The disk-image path is not valid Unicode";
constexpr std::string_view kNoExistingParent = "The selected output path has no existing parent directory";
constexpr std::string_view kAnalysisWorkspaceNotAbsolute = "The filesystem-analysis workspace path must be absolute";
constexpr std::string_view kWorkspaceOnSource =
    "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so deleted "
    "data is not overwritten";

// Shared by both routes, so the thorough option selects the same TestDisk plan for an image file
// and for a live source.
engines::TestDiskPlan second_pass_of(bool thorough) {
  return thorough ? engines::TestDiskPlan::search() : engines::TestDiskPlan::analyze();
}

// Refuses bad requests before create_scan_job, so those leave no row. From the moment made_job is
// set, an error returned here makes launch_filesystem_analysis mark that row failed. New steps
// that can fail without needing the job id belong above the row.
Result<std::string, std::string> launch_disk_image_analysis(const shell::ApplicationHandle& app,
                                                            const shell::AppState& state,
                                                            const records::StartFilesystemAnalysisRequest& request,
                                                            const std::string& image_path,
                                                            std::optional<std::string>& made_job) {
  if (request.workspace_path) return Err(std::string(kWorkspaceForLiveOnly));
  platform::Env& env = app.env();
  HOLVEN_TRY_ASSIGN(AnalysisSourceFingerprint fingerprint, fingerprint_disk_image(env, image_path));
  // The canonical path is stored in the job row and handed to the worker as its source path, so a
  // name that is not valid UTF-8 is refused before either happens.
  if (!json::is_valid_utf8(fingerprint.canonical_path)) return Err(std::string(kImagePathNotUnicode));
  std::optional<std::string> testdisk = shell::packaged_testdisk(app);
  if (!testdisk) return Err(std::string(kTestDiskUnavailable));

  std::string job_id = jobs::new_operation_id(env, jobs::kFilesystemKind, state.next_operation_number());
  HOLVEN_TRY(jobs::create_scan_job(state, job_id, fingerprint.canonical_path, "filesystem"));
  // Set only after the row was created: if create_scan_job fails, made_job stays empty and the
  // caller has no row to close.
  made_job = job_id;

  // The jobs root may not exist yet. It has to be there before its identity is captured, and the
  // job's own directory is then made beneath the canonical form of that root, named by the job id.
  if (auto made = create_directories(env, *state.jobs_root); !made.ok()) {
    return Err("Could not create the filesystem analysis workspace: " + platform::os_error_text(made.error()));
  }
  storage::DestinationAccess access = storage::destination_access(shell::storage_access(app));
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity root, storage::capture_destination_identity(access, *state.jobs_root));
  HOLVEN_TRY_ASSIGN(storage::OutputDirectoryBinding directory,
                    storage::create_private_output_directory(
                        access, root, platform::join_path(root.canonical_path, job_id), std::nullopt));

  jobs::CancelFlag cancel = jobs::new_cancel_flag();

  DiskImageWorkerContext context;
  context.app = app;
  context.state = state;
  context.job_id = job_id;
  context.fingerprint = std::move(fingerprint);
  context.testdisk = std::move(*testdisk);
  // Moved only now because creating the job directory above still needed the root's identity and
  // canonical path.
  context.job_root = std::move(root);
  context.job_directory = std::move(directory);
  context.second_pass = second_pass_of(request.thorough);
  context.cancel = cancel;
  // Read from the context, since the local fingerprint was moved into it above and its path can no
  // longer be relied on.
  context.source_path = context.fingerprint.canonical_path;
  // The same cancel flag goes into the context and into the registration, which is how a cancel
  // request finds this worker. The lambda is mutable so that it can move the context on instead of
  // copying it. Keep this the last step that can fail: an error after the worker runs would mark a
  // live job as failed.
  HOLVEN_TRY(start_registered_worker(app, state, job_id, cancel, kAnalysisWorkerNotStarted,
                                     [context = std::move(context)]() mutable { run_filesystem_analysis_worker(std::move(context)); }));
  return job_id;
}

// The checks of a live source before anything is created, in order.
Result<void, std::string> check_image_first_source(const shell::ApplicationHandle& app,
                                                   const storage::DestinationAccess& access,
                                                   const records::StartFilesystemAnalysisRequest& request,
                                                   const storage::ResolvedSource& source, const std::string& label,
                                                   std::string& workspace) {
  bool supported = false;
  bool system = false;
  // A resolved source is treated as either a volume or a disk. When volume() is null, disk() is
  // dereferenced without a test, here and in the functions below.
  if (const storage::ListedVolume* volume = source.volume()) {
    supported = volume->page.raw_scan_supported && volume->page.acquisition_supported;
    system = volume->page.system_volume;
  } else {
    const storage::ListedDisk& disk = *source.disk();
    // Health is left out of this readiness test on purpose of the field used: a disk that is
    // unready for its health alone can still be imaged, provided the other conditions hold.
    supported = disk.usable_for_recovery && disk.analysis_supported && disk.ready_ignoring_health && !disk.system_disk;
    system = disk.system_disk;
  }
  if (!supported) {
    return Err("Read-only image-first filesystem analysis is unavailable for " + label +
               ". Refresh the device list for details");
  }
  if (system) {
    return Err(std::string(
        "Image-first filesystem recovery of the running startup disk is unavailable. Attach it to another computer "
        "before scanning"));
  }
  if (!request.workspace_path) {
    return Err(std::string("Choose an image workspace on another physical disk before filesystem analysis"));
  }
  // Fills the caller's out-parameter with the canonical path, so later steps use that spelling and
  // not the one in the request.
  HOLVEN_TRY_ASSIGN(workspace, check_analysis_workspace(access, *request.workspace_path, source));
  if (!shell::packaged_testdisk(app)) return Err(std::string(kTestDiskUnavailable));
  // The image covers the device's length, not the file system's total.
  acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  // The capacity must be a positive multiple of 512. 1,048,576 bytes is 2,048 sectors and passes;
  // 1,000,000 bytes leaves a remainder of 64 and is refused.
  if (!facts.capacity_bytes || *facts.capacity_bytes == 0 || *facts.capacity_bytes % 512 != 0) {
    return Err(std::string("The selected source has no sector-aligned image capacity"));
  }
  if (!facts.media_identity) return Err(std::string("The source media identity is unavailable"));
  if (!facts.media_capacity_bytes) {
    return Err(std::string("The source media capacity is unavailable, so analysis cannot start safely"));
  }
  return {};
}

// Prepares a live source in a fixed order: checks, job row, paths bound to the row, image files,
// files bound to the row, broker operation, worker. Each stage relies on what the one before it
// recorded, so an interruption leaves a row that leads to whatever files exist. Errors after
// made_job is set are closed by launch_filesystem_analysis.
Result<std::string, std::string> launch_image_first_analysis(const shell::ApplicationHandle& app,
                                                             const shell::AppState& state,
                                                             const records::StartFilesystemAnalysisRequest& request,
                                                             const storage::ResolvedSource& source,
                                                             const std::string& label,
                                                             std::optional<std::string>& made_job) {
  storage::DestinationAccess access = storage::destination_access(shell::storage_access(app));
  std::string workspace;
  HOLVEN_TRY(check_image_first_source(app, access, request, source, label, workspace));
  platform::Env& env = app.env();
  // Derived from the same source that check_image_first_source examined. That check is what allows
  // the capacity, media identity and media capacity to be dereferenced below without testing them
  // again.
  acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  // Filled for whole disks only; a volume leaves it empty. An incomplete inventory is tested
  // first, so a disk that is both incompletely listed and known to hold an encrypted volume gets
  // kEncryptionUnverified. Neither case stops the analysis: the reason travels to the worker in
  // the context.
  std::optional<std::string> block_reason;
  if (const storage::ListedDisk* disk = source.disk()) {
    if (!disk->encryption_inventory_complete) {
      block_reason = std::string(kEncryptionUnverified);
    } else if (disk->contains_encrypted_volume) {
      block_reason = std::string(kEncryptedSource);
    }
  }
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace_identity,
                    storage::capture_destination_identity(access, workspace, storage::SpaceHolder::kImageWorkspace));
  HOLVEN_TRY(acquisition::check_workspace_takes_seal(env, workspace_identity.canonical_path));
  // The room the workspace's own check asks once the row is made: a start
  // that cannot have it makes no row.
  HOLVEN_TRY(acquisition::ensure_acquisition_workspace_space(env, workspace_identity, *facts.capacity_bytes));
  std::string job_id = jobs::new_operation_id(env, jobs::kFilesystemKind, state.next_operation_number());
  HOLVEN_TRY(jobs::create_scan_job(state, job_id, source.id(), acquisition::kLiveAnalysisSourceKind));
  made_job = job_id;
  auto bind_paths = [&](catalog::Connection& conn) -> Result<void, catalog::CatalogError> {
    HOLVEN_TRY(catalog::bind_source_media_identity(conn, job_id, *facts.media_identity, *facts.media_capacity_bytes));
    return catalog::set_output_paths(conn, job_id, workspace, std::nullopt);
  };
  // Synced before the files are made: a power cut must not keep the files
  // and lose the row that names their workspace.
  HOLVEN_TRY(jobs::with_catalog(state.catalog, [&](catalog::Connection& conn) {
    return catalog::durably(conn, [&] { return bind_paths(conn); });
  }));
  // Runs between the two catalog calls and inside neither, so the catalog lock is not held while
  // the image files are created.
  HOLVEN_TRY_ASSIGN(catalog::AcquisitionBinding binding,
                    acquisition::create_acquisition_workspace(access, job_id, facts, workspace_identity));
  // Synced too, before the broker writes into the files it binds.
  if (auto bound = jobs::with_catalog(state.catalog, [&](catalog::Connection& conn) {
        return catalog::durably(conn, [&] { return catalog::bind_acquisition(conn, job_id, binding); });
      });
      !bound.ok()) {
    (void)env.remove_file(binding.image_path);
    (void)env.remove_file(binding.map_path);
    return Err(std::move(bound).error());
  }
  HOLVEN_TRY_ASSIGN(protocol::PrivilegedSourceIdentity identity, acquisition::build_privileged_source_identity(facts));
  jobs::CancelFlag cancel = jobs::new_cancel_flag();

  protocol::AcquireImageOperation operation;
  operation.job =
      privileged_job_for(job_id, source, std::move(identity), workspace, request.acknowledge_system_volume_risk);
  operation.destination_root = workspace;
  operation.source_capacity_bytes = *facts.capacity_bytes;
  // The image and map were created just above for this new job, so there is no earlier progress to
  // continue.
  operation.resume = false;
  operation.artifact_identity = binding.artifact_identity;
  operation.source_fingerprint = binding.source_fingerprint;
  // The same condition that selected kEncryptionUnverified above: true for a whole disk with an
  // incomplete inventory, false for a volume.
  operation.acknowledge_unknown_encryption_whole_media_carve =
      source.disk() != nullptr && !source.disk()->encryption_inventory_complete;

  ImageFirstWorkerContext context;
  context.app = app;
  context.state = state;
  context.job_id = job_id;
  context.request = protocol::BrokerOperation{std::move(operation)};
  context.source_label = label;
  context.second_pass = second_pass_of(request.thorough);
  context.workspace = workspace;
  // The workspace identity and the binding are moved here because their last uses, creating the
  // files and filling the operation, are behind us.
  context.workspace_identity = std::move(workspace_identity);
  context.acquisition = std::move(binding);
  context.testdisk = *shell::packaged_testdisk(app);
  context.undelete_block_reason = std::move(block_reason);
  if (source.volume() != nullptr) context.volume_label = source.volume()->page.label;
  context.source_media = facts.media_binding();
  context.cancel = cancel;
  HOLVEN_TRY(start_registered_worker(app, state, job_id, cancel, kAnalysisWorkerNotStarted,
                                     [context = std::move(context)]() mutable { run_image_first_analysis_worker(std::move(context)); }));
  return job_id;
}

}  // namespace

protocol::PrivilegedJob privileged_job_for(std::string job_id, const storage::ResolvedSource& source,
                                           protocol::PrivilegedSourceIdentity identity, std::string workspace,
                                           bool system_volume_acknowledged) {
  protocol::PrivilegedJob job;
  job.job_id = std::move(job_id);
  // The broker is told the kind separately from the id, and it is derived from the resolved source
  // instead of the request, so kind and id describe the same object.
  job.source_kind =
      source.volume() != nullptr ? protocol::BrokerSourceKind::LogicalVolume : protocol::BrokerSourceKind::PhysicalDevice;
  job.source_id = source.id();
  job.source_identity = std::move(identity);
  job.workspace_root = std::move(workspace);
  job.system_volume_acknowledged = system_volume_acknowledged;
  return job;
}

// Works from the far end upwards by recursion. For /a/b/c with only /a present, c and b are found
// missing, /a ends the recursion, then b and c are created in that order. Existing directories are
// left as they are; new ones get mode 0700.
Result<void, platform::IoError> create_directories(platform::Env& env, const std::string& path) {
  auto info = env.stat_no_follow(path);
  if (info.ok()) {
    // The link itself is examined, so a symbolic link at this path gives ENOTDIR even when it
    // points to a directory.
    if (info->is_directory()) return {};
    return Err(platform::IoError::from_errno(ENOTDIR, path));
  }
  std::string parent = platform::parent_directory(path);
  // An empty parent, or one equal to the path, means the top was reached; without this test the
  // recursion would not end there.
  if (!parent.empty() && parent != path) HOLVEN_TRY(create_directories(env, parent));
  auto made = env.create_directory(path, 0700);
  // Something else may create the directory between the look above and this call, so AlreadyExists
  // counts as success.
  if (!made.ok() && made.error().kind != platform::IoErrorKind::AlreadyExists) return made;
  return {};
}

// Looks the source up again instead of relying on what the page last displayed, then checks the
// selection token against the facts found now. An empty source in the result means a disk image,
// and launch_filesystem_analysis chooses its route by that.
Result<AnalysisSourceResolution, std::string> resolve_analysis_source_request(
    const storage::StorageAccess& access, const records::StartFilesystemAnalysisRequest& request,
    const shell::SelectionKey& key) {
  using Ref = records::RecoverySourceRef;
  if (std::holds_alternative<Ref::DiskImage>(request.source.value)) return AnalysisSourceResolution{};
  if (const auto* folder = std::get_if<Ref::Folder>(&request.source.value)) {
    // A folder is analysed through the volume that holds it; the folder's path survives only as
    // the label used in messages.
    auto found = storage::resolve_folder_volume(access, folder->path);
    if (!found.ok()) return Err(found.error().text());
    const storage::ListedVolume& volume = found->volume;
    // The expected id is optional, but when present it must have the form of a source id and equal
    // the volume found now. The token below is required in either case.
    if (folder->expected_volume_id &&
        (!storage::is_opaque_source_id(*folder->expected_volume_id) || *folder->expected_volume_id != volume.page.id)) {
      return Err(std::string(kFolderMovedVolume));
    }
    if (!folder->expected_selection_token) return Err(std::string(kFolderNeedsToken));
    storage::ResolvedSource source{volume};
    HOLVEN_TRY(storage::verify_selection_token(key, source.token_inputs(), *folder->expected_selection_token));
    return AnalysisSourceResolution{std::move(source), folder->path};
  }
  HOLVEN_TRY_ASSIGN(storage::ResolvedSource source, storage::resolve_live_storage_source(access, request.source));
  HOLVEN_TRY(storage::verify_selection_token(key, source.token_inputs(), *request.source.selection_token()));
  // Copied out before the source is moved into the result on the next line.
  std::string label = source.volume() != nullptr ? source.volume()->page.label : source.disk()->label;
  return AnalysisSourceResolution{std::move(source), std::move(label)};
}

// Despite the name, true means the path is on the source's disk, so callers must refuse on true.
// An error means the question could not be answered and must not be read as either.
Result<bool, std::string> check_path_off_source_disk(const storage::DestinationAccess& access,
                                                     const std::string& path, const storage::ResolvedSource& source) {
  std::string existing = path;
  // A path that does not exist yet is judged by its nearest existing ancestor, where it would be
  // created. With /mnt/x present, /mnt/x/new/out climbs twice and /mnt/x is tested. The climb
  // follows any failed stat, not just a missing entry, and ends with an error at the top.
  while (!access.env->stat_no_follow(existing).ok()) {
    std::string parent = platform::parent_directory(existing);
    if (parent.empty() || parent == existing) return Err(std::string(kNoExistingParent));
    existing = std::move(parent);
  }
  auto on_source = source.volume() != nullptr
                       ? storage::destination_on_volume_source(access, existing, *source.volume())
                       : storage::destination_on_device_source(access, existing, *source.disk());
  if (!on_source.ok()) return Err(on_source.error().text());
  return on_source.value();
}

// Cheap checks of the text and the entry come first, then the canonical path is resolved, and the
// disk test and the trial open both use that path.
Result<std::string, std::string> check_analysis_workspace(const storage::DestinationAccess& access,
                                                          const std::string& path,
                                                          const storage::ResolvedSource& source) {
  platform::Env& env = *access.env;
  if (!storage::require_absolute_folder(path, storage::SpaceHolder::kImageWorkspace).ok()) {
    return Err(std::string(kAnalysisWorkspaceNotAbsolute));
  }
  // Done on the path as given, before links are resolved, so a workspace that is itself a symbolic
  // link is refused. Links in its parent directories are still followed by canonical_path.
  auto info = env.stat_no_follow(path);
  if (!info.ok()) return Err("Could not inspect the analysis workspace: " + platform::os_error_text(info.error()));
  if (!info->is_directory()) return Err(std::string("Choose a real, existing directory for the analysis workspace"));
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) {
    return Err("Could not resolve the analysis workspace: " + platform::os_error_text(canonical.error()));
  }
  // Tests the resolved path, so that a linked parent directory leading back to the source's disk
  // is noticed.
  HOLVEN_TRY_ASSIGN(bool on_source, check_path_off_source_disk(access, *canonical, source));
  if (on_source) return Err(std::string(kWorkspaceOnSource));
  // Nothing is listed; the open only proves that the directory can be read, so a permission
  // problem shows up now and not in the middle of a job.
  platform::OpenOptions listing;
  listing.directory = true;
  auto opened = env.open(*canonical, listing);
  if (!opened.ok()) return Err("Could not read the analysis workspace: " + platform::os_error_text(opened.error()));
  return std::move(canonical).value();
}

// Resolves the source, picks the route and cleans up after a failed start. A failure while
// resolving returns before there is any row to close.
Result<std::string, std::string> launch_filesystem_analysis(const shell::ApplicationHandle& app,
                                                            const shell::AppState& state,
                                                            const records::StartFilesystemAnalysisRequest& request) {
  storage::StorageAccess access = shell::storage_access(app);
  HOLVEN_TRY_ASSIGN(AnalysisSourceResolution resolved,
                    resolve_analysis_source_request(access, request, *state.selection_key));
  std::optional<std::string> made_job;
  // Called at once, so both routes give one result and the failure handling below covers every
  // early return in either.
  auto launched = [&] {
    if (resolved.source) return launch_image_first_analysis(app, state, request, *resolved.source, resolved.label, made_job);
    // An empty source comes only from the DiskImage branch of resolve_analysis_source_request, so
    // this get finds that alternative.
    const auto& image = std::get<records::RecoverySourceRef::DiskImage>(request.source.value);
    return launch_disk_image_analysis(app, state, request, image.path, made_job);
  }();
  // No worker will end a row whose start failed: it ends failed now, in the
  // failure's own words, rather than showing as running until the next launch.
  if (!launched.ok() && made_job) set_analysis_job_status(state, *made_job, JobStatus::Failed, launched.error());
  return launched;
}

// False is a normal answer meaning that neither key is registered, for instance because the work
// has ended; an error means the registry lock could not be taken. A true answer says the flag was
// set, not that the worker has stopped.
Result<bool, std::string> cancel_filesystem_operation(const shell::AppState& state, std::string_view job_id) {
  auto registry = state.operations->lock();
  if (!registry.ok()) return Err(std::string(kFilesystemStateUnavailable));
  // The bare id is tried first, as an analysis. If it matches, the recovery key is not tried, so
  // one call flags at most one operation.
  if ((*registry)->set_flag(job_id)) return true;
  return (*registry)->set_flag(std::string(jobs::kFilesystemRecoveryKeyPrefix) + std::string(job_id));
}

// The reply is used up by whichever branch answers, so each branch must answer once and return.
void start_filesystem_analysis_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  auto state = app.state(call.command);
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto request = records::deserialize_start_filesystem_analysis_request(call.args);
  if (!request.ok()) return std::move(call.reply).reject_text(request.error());
  auto launched = launch_filesystem_analysis(app, state.value(), request.value());
  if (!launched.ok()) {
    // Failures of the launch itself are classified into a structured value, unlike the plain text
    // used for a missing state or a malformed request.
    return std::move(call.reply).reject(records::classify_error_message(std::move(launched).error()).into_value());
  }
  // Serialised as a JSON value so that the job id arrives as a quoted string.
  std::move(call.reply).reply(json::to_text(json::Value(launched.value())));
}

void cancel_filesystem_operation_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  auto state = app.state(call.command);
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto job_id = shell::read_job_id(call);
  if (!job_id.ok()) return std::move(call.reply).reject_text(job_id.error());
  auto answer = cancel_filesystem_operation(state.value(), job_id.value());
  if (!answer.ok()) return std::move(call.reply).reject_text(std::move(answer).error());
  // These bare words are already valid JSON booleans, so no serialiser is needed. A false answer
  // is still a reply, not a rejection.
  std::move(call.reply).reply(answer.value() ? "true" : "false");
}

}  // namespace holven::analysis
