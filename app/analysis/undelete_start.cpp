/*
 * Turns an undelete request into a running worker, or into an error that the command layer can
 * show. The catalog row decides the route: a live device goes to the privileged path, and other
 * analyses start here. The local start takes the analysis from memory or from its durable record
 * and holds it against the source and the catalog. It then picks the partition, binds the folders
 * and moves all of it into one context that the worker owns. The path length is checked before the
 * first folder is made, so that refusal leaves nothing on the destination.
 */
#include "app/analysis/undelete_start.h"

#include <utility>

#include "app/analysis/analysis_report.h"
#include "app/analysis/analysis_start.h"
#include "app/analysis/analysis_workers.h"
#include "app/analysis/privileged_undelete.h"
#include "app/analysis/record/candidate_rules.h"
#include "app/analysis/undelete_run.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/operation_id.h"
#include "app/storage/output_directories.h"
#include "app/storage/source_facts.h"
#include "src/engines/testdisk/work_folder.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"

namespace holven::analysis {
namespace {

constexpr std::string_view kJobNotFound = "The filesystem analysis job was not found";
constexpr std::string_view kAnalysisStateUnavailable = "Filesystem analysis state is unavailable";
constexpr std::string_view kNotCompleted =
    "Only a completed filesystem analysis can be used for undelete; run analysis again";

// A catalog failure passes through with its own text, while a missing row becomes kJobNotFound.
// The row is returned by value, so later catalog changes are seen only by calling this again, as
// the local start does.
Result<catalog::ScanJob, std::string> read_analysis_job(const shell::AppState& state, const std::string& job_id) {
  HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> job,
                    jobs::with_catalog(state.catalog, [&](catalog::Connection& conn) { return catalog::get_job(conn, job_id); }));
  if (!job) return Err(std::string(kJobNotFound));
  return std::move(*job);
}

// Gives a binding only when both the identity and the capacity are recorded. Without one, the
// folder checks that take it have no source medium to compare with.
std::optional<storage::SourceMediaBinding> bound_source_media(const catalog::ScanJob& job) {
  // An image-first analysis is fingerprinted as its image, yet the files must
  // not land on the live disk it was copied from.
  if (job.source_kind == "filesystem-image" && job.source_media_identity && job.source_media_capacity_bytes) {
    return storage::SourceMediaBinding{*job.source_media_identity, *job.source_media_capacity_bytes};
  }
  return std::nullopt;
}

// Decides whether automatic undelete may run on this partition. The partition number is checked
// first and dropped here; launch_local_undelete then reads candidate->index with no test of its
// own, so this call has to stay ahead of that read.
Result<void, std::string> check_eligible(const engines::TestDiskPartitionCandidate& candidate) {
  HOLVEN_TRY(current_partition_number(candidate));
  using engines::TestDiskFilesystem;
  // NTFS is the one case that passes because run_pass builds its TestDisk plan with Ntfs fixed.
  // Letting another filesystem through here would have it undeleted as NTFS.
  switch (candidate.filesystem) {
    case TestDiskFilesystem::Ntfs:
      return {};
    case TestDiskFilesystem::ExFat:
    case TestDiskFilesystem::Fat12:
    case TestDiskFilesystem::Fat16:
    case TestDiskFilesystem::Fat32:
    case TestDiskFilesystem::Ext2:
      return Err(std::string(kInteractiveOnlyLimitation));
    // Catches what is not listed above, so a filesystem added to the enum later is refused until
    // it gets a case of its own.
    default:
      return Err("Automatic undelete is unavailable for " + std::string(records::view_word(candidate.filesystem)) +
                 ". The virtual partition remains read-only.");
  }
}

// On a drive the kernel hands whole paths to (FUSE: ntfs-3g, exfat-fuse),
// TestDisk runs in the private folder and names each file from its whole
// path, cut at 255 bytes: a folder whose path leaves it too little room is
// refused here, before anything is made or run, not after the run.
Result<void, std::string> check_engine_name_room(platform::Env& env, const std::string& destination,
                                                 const std::string& private_folder) {
  platform::OpenOptions options;
  options.directory = true;
  auto opened = env.open(destination, options);
  if (!opened.ok()) return {};  // the binding that follows says why
  auto type = env.filesystem_type(*opened);
  // The length limit applies to FUSE alone. A drive whose type cannot be read is let through as
  // well, so this function refuses only when it knows the drive is FUSE.
  if (!type.ok() || *type != platform::kFuseFilesystemMagic) return {};
  constexpr std::size_t kEngineNameBytes = 255;
  // Sizes are in bytes, so a non-ASCII letter in UTF-8 counts more than once; each 1 is a slash.
  // For example, a 10-byte destination and a 40-byte id give a private folder of 21 + 40 = 61
  // bytes. The sum is 10 + 1 + 61 + 1 = 73, which leaves 182 bytes for names, and the folder
  // passes if kTestDiskLeastNameRoom is no more than that.
  if (destination.size() + 1 + private_folder.size() + 1 + engines::kTestDiskLeastNameRoom <= kEngineNameBytes) return {};
  return Err("This folder's path is too long for an undelete onto this drive: the undelete engine names each file "
             "from the whole path of the folder it writes in, which would leave it too little room for the files' "
             "own names. Choose a folder nearer the top of the drive");
}

// Starts the undelete in this process and returns its id. The row in first serves only the opening
// checks; the steps after them use a row read again here.
Result<std::string, std::string> launch_local_undelete(const shell::ApplicationHandle& app,
                                                       const shell::AppState& state,
                                                       const records::StartFilesystemUndeleteRequest& request,
                                                       const catalog::ScanJob& first) {
  platform::Env& env = app.env();
  storage::StorageAccess storage = shell::storage_access(app);
  storage::DestinationAccess access = storage::destination_access(storage);
  HOLVEN_TRY(verify_saved_device_workspace(state, first, env));
  // The id is later joined to the workspace path as a folder name, so its form is settled before
  // any path is built from it.
  if (!is_valid_analysis_job_id(first.id)) return Err(std::string("The filesystem analysis job id is invalid"));
  // The job may have changed since the caller read it, so its status is tested again on the new
  // row, and its workspace is verified again further down.
  HOLVEN_TRY_ASSIGN(catalog::ScanJob job, read_analysis_job(state, first.id));
  HOLVEN_TRY(ensure_completed_analysis_job(job));

  // The inner block releases the cache lock before the source is verified, which can be slow, and
  // before the same cache is locked again to store a reopened analysis.
  std::optional<CompletedAnalysis> cached;
  {
    auto cache = state.analyses->lock();
    if (!cache.ok()) return Err(std::string(kAnalysisStateUnavailable));
    cached = (*cache)->find(job.id);
  }
  HOLVEN_TRY_ASSIGN(std::string workspace, verify_saved_device_workspace(state, job, env));
  const bool reopened = !cached;
  CompletedAnalysis analysis;
  if (cached) {
    analysis = std::move(*cached);
  } else {
    HOLVEN_TRY_ASSIGN(analysis, reopen_verified_analysis(storage, workspace, job.id));
  }
  // A cached analysis needs this as much as a reopened one, since the source can change while the
  // analysis sits in memory. A reopened analysis enters the cache only after passing, so a record
  // that does not match is never remembered.
  HOLVEN_TRY(verify_reopened_analysis_matches(storage, analysis, job));
  if (reopened) {
    auto cache = state.analyses->lock();
    if (!cache.ok()) return Err(std::string(kAnalysisStateUnavailable));
    remember_completed_analysis(**cache, job.id, analysis);
  }

  // This points into analysis.candidates. The partition number is copied out below, before
  // analysis is moved into the worker's context.
  const engines::TestDiskPartitionCandidate* candidate = nullptr;
  for (const auto& c : analysis.candidates) {
    if (c.id == request.candidate_id) {
      candidate = &c;
      break;
    }
  }
  if (candidate == nullptr) return Err(std::string("The selected virtual partition was not found in this analysis"));
  HOLVEN_TRY(check_eligible(*candidate));
  const std::uint32_t partition_number = *candidate->index;

  std::optional<std::string> testdisk = shell::packaged_testdisk(app);
  if (!testdisk) return Err(std::string(kTestDiskUnavailable));
  HOLVEN_TRY_ASSIGN(std::string destination_path, check_recovery_destination_path(env, request.destination_path));
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity destination,
                    storage::capture_destination_identity(access, destination_path));
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace_identity,
                    storage::capture_destination_identity(access, workspace));
  HOLVEN_TRY_ASSIGN(storage::OutputDirectoryBinding analysis_directory,
                    storage::resolve_output_directory(env, platform::join_path(workspace, request.analysis_job_id)));
  // The same binding goes into each folder check and creation below, so the analysis folder, the
  // private output folder and the job folder are all held against the live source's medium.
  std::optional<storage::SourceMediaBinding> media = bound_source_media(job);
  HOLVEN_TRY(storage::verify_destination_and_output(access, workspace_identity, analysis_directory, media));
  // An image of a single volume has no partition table, and this flag makes run_pass tell TestDisk
  // so. It can be set only for image-first jobs.
  const bool logical_volume =
      job.source_kind == "filesystem-image" && job.acquisition_scope == acquisition::kLogicalVolumeScope;

  // The id names the output folder, the job folder and the registry key. run_testdisk_undelete
  // rebuilds both folder paths from it and refuses to run if they differ from the bindings, so a
  // change to the naming here must be made there too.
  std::string undelete_id =
      jobs::new_operation_id(env, jobs::kFilesystemRecoveryKind, state.next_operation_number());
  // This has to wait for the id, whose length counts in the folder's name, and has to come before
  // that folder is created.
  HOLVEN_TRY(check_engine_name_room(env, destination.canonical_path, std::string(kRecoveryFolderPrefix) + undelete_id));
  HOLVEN_TRY_ASSIGN(storage::OutputDirectoryBinding output,
                    storage::create_private_output_directory(
                        access, destination,
                        platform::join_path(destination.canonical_path, std::string(kRecoveryFolderPrefix) + undelete_id),
                        media));
  HOLVEN_TRY_ASSIGN(storage::OutputDirectoryBinding job_directory,
                    storage::create_nested_output_directory(
                        access, workspace_identity, analysis_directory,
                        platform::join_path(analysis_directory.canonical_path, undelete_id), media));

  UndeleteWorkerContext context;
  context.app = app;
  context.state = state;
  context.undelete_job_id = undelete_id;
  context.analysis_job_id = request.analysis_job_id;
  context.analysis = std::move(analysis);
  context.testdisk = std::move(*testdisk);
  context.workspace = std::move(workspace_identity);
  context.analysis_directory = std::move(analysis_directory);
  context.job_directory = std::move(job_directory);
  context.destination = std::move(destination);
  context.output = std::move(output);
  context.partition_number = partition_number;
  context.logical_volume = logical_volume;
  context.source_media = std::move(media);
  context.registry_key = std::string(jobs::kFilesystemRecoveryKeyPrefix) + undelete_id;
  context.cancel = jobs::new_cancel_flag();
  // The key and the flag are copied out first because C++ does not fix the order in which
  // arguments are evaluated: the lambda could empty context before another argument read it. The
  // copied flag is the same one the worker polls for cancellation.
  std::string key = context.registry_key;
  jobs::CancelFlag cancel = context.cancel;
  // The lambda is mutable because it moves the context on into the worker, so it can be run only
  // once. The worker releases the registration under this key as its last step.
  HOLVEN_TRY(start_registered_worker(
      app, state, key, cancel, kUndeleteWorkerNotStarted,
      [context = std::move(context)]() mutable { run_filesystem_undelete_worker(std::move(context)); }));
  // The worker's progress and completion events carry this id as their job id, which lets the
  // caller match them to this request.
  return undelete_id;
}

}  // namespace

// A job of another kind and an analysis that is not Ready get the same message, as neither can be
// undeleted from.
Result<void, std::string> ensure_completed_analysis_job(const catalog::ScanJob& job) {
  bool analysis = job.source_kind == "filesystem-device" || job.source_kind == "filesystem-image" ||
                  job.source_kind == "filesystem";
  if (!analysis || job.status != JobStatus::Ready) return Err(std::string(kNotCompleted));
  return {};
}

// Returns the canonical path of a real directory. The last component may not be a symbolic link,
// while links above it are resolved: if /media/link points to /data, choosing /media/link is
// refused, but /media/link/out becomes /data/out.
Result<std::string, std::string> check_recovery_destination_path(platform::Env& env, const std::string& path) {
  HOLVEN_TRY(storage::require_absolute_folder(path, storage::SpaceHolder::kRecoveryDestination));
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    return Err("The selected recovery destination is unavailable: " + platform::os_error_text(info.error()));
  }
  if (!info->is_directory()) return Err(std::string("Choose a real, existing directory for recovered files"));
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) {
    return Err("Could not resolve the recovery destination: " + platform::os_error_text(canonical.error()));
  }
  return std::move(canonical).value();
}

// Finds the folder that holds the job's analysis. A plain disk image analysis uses the
// application's own jobs root; the other two kinds use the path saved in the catalog, which may be
// on a drive that is no longer connected.
Result<std::string, std::string> verify_saved_device_workspace(const shell::AppState& state,
                                                               const catalog::ScanJob& job, platform::Env& env) {
  if (job.source_kind == "filesystem") return *state.jobs_root;
  if (job.source_kind != "filesystem-image" && job.source_kind != "filesystem-device") {
    return Err(std::string("The catalog job is not a filesystem analysis"));
  }
  if (!job.working_output_path) {
    return Err(std::string("The external analysis workspace is missing; run filesystem analysis again"));
  }
  const std::string& path = *job.working_output_path;
  if (path.empty() || path.front() != '/') return Err(std::string("The saved live-device analysis workspace is invalid"));
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    return Err("The external analysis workspace is unavailable; reconnect it before recovery: " +
               platform::os_error_text(info.error()));
  }
  if (!info->is_directory()) {
    return Err(std::string("The saved live-device analysis workspace is not a safe directory"));
  }
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) {
    return Err("Could not revalidate the external analysis workspace: " + platform::os_error_text(canonical.error()));
  }
  // The saved path must still resolve to itself. If /mnt/a/work was saved and /mnt/a is now a link
  // to /mnt/b, it resolves to /mnt/b/work and is refused, since the records there may belong to
  // something else.
  if (!storage::same_path(*canonical, path)) {
    return Err(std::string("The saved live-device analysis workspace changed identity; run analysis again"));
  }
  return std::move(canonical).value();
}

// Loads the analysis from its durable record when memory has none. The source is compared before
// the candidates are, because their bounds are checked against the fingerprint's size, which means
// little if the source has changed.
Result<CompletedAnalysis, std::string> reopen_verified_analysis(const storage::StorageAccess& access,
                                                                const std::string& workspace,
                                                                const std::string& job_id) {
  HOLVEN_TRY_ASSIGN(CompletedAnalysis analysis, open_durable_analysis(*access.env, workspace, job_id));
  HOLVEN_TRY(verify_analysis_source_unchanged(access, analysis.fingerprint));
  HOLVEN_TRY(validate_partition_candidates(analysis.candidates, analysis.fingerprint.size));
  return analysis;
}

// Analyses from the cache and from disk both pass through here. For a cached one this is the only
// comparison with the source in the start, so these checks are not redundant although
// reopen_verified_analysis has just made two of them for the other route.
Result<void, std::string> verify_reopened_analysis_matches(const storage::StorageAccess& access,
                                                           const CompletedAnalysis& analysis,
                                                           const catalog::ScanJob& job) {
  HOLVEN_TRY(verify_analysis_source_unchanged(access, analysis.fingerprint));
  HOLVEN_TRY(validate_partition_candidates(analysis.candidates, analysis.fingerprint.size));
  return check_analysis_matches_catalog(*access.env, analysis.fingerprint, job);
}

// Ties the analysis to the catalog row by a rule for each source kind, so that a record that is
// valid in itself but belongs to another job is refused.
Result<void, std::string> check_analysis_matches_catalog(platform::Env& env,
                                                         const AnalysisSourceFingerprint& fingerprint,
                                                         const catalog::ScanJob& job) {
  if (job.source_kind == "filesystem-image") {
    if (!job.acquisition_image_path) {
      return Err(std::string("The image-first filesystem analysis has no cataloged source image"));
    }
    auto image = env.canonical_path(*job.acquisition_image_path);
    if (!image.ok()) {
      return Err("Could not resolve the cataloged source image: " + platform::os_error_text(image.error()));
    }
    // An image-first analysis is fingerprinted as a plain file. A volume id, source kind or media
    // identity in the fingerprint therefore marks a device analysis, and is refused even when the
    // path matches.
    if (!storage::same_path(fingerprint.canonical_path, *image) || fingerprint.volume_id || fingerprint.source_kind ||
        fingerprint.media_identity) {
      return Err(std::string("The persisted analysis does not match the cataloged read-only source image"));
    }
    return {};
  }
  if (job.source_kind == "filesystem-device") {
    if (!fingerprint.volume_id || *fingerprint.volume_id != job.source_path) {
      return Err(std::string("The persisted analysis does not match the cataloged physical device"));
    }
    // Splits the id at its colons: "windows:volume:x" gives "windows", "volume" and "x", and a
    // fourth field makes the count fail below. The loop adds the text before each colon, and the
    // push after it adds the remainder. The views point into the fingerprint, which outlives them
    // here.
    std::vector<std::string_view> parts;
    std::string_view rest = *fingerprint.volume_id;
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
      parts.push_back(rest.substr(0, colon));
    }
    parts.push_back(rest);
    // The order matters: the kind and the count are tested before the kind is dereferenced and the
    // parts are indexed. LogicalVolume needs "volume" in the middle; another kind needs "device".
    bool kind_ok = fingerprint.source_kind.has_value() && parts.size() == 3 &&
                   (parts[0] == "windows" || parts[0] == "macos") &&
                   parts[1] == (*fingerprint.source_kind == AnalysisSourceKind::LogicalVolume ? "volume" : "device");
    if (!kind_ok) return Err(std::string("The persisted analysis source kind does not match the cataloged storage source"));
    // An identity present on one side only counts as a mismatch. The capacity must be recorded and
    // must equal the analysed size to the byte.
    if (fingerprint.media_identity != job.source_media_identity || !job.source_media_capacity_bytes ||
        *job.source_media_capacity_bytes != fingerprint.size) {
      return Err(std::string("The persisted analysis media identity does not match the catalog"));
    }
    return {};
  }
  // The remaining kind was analysed straight from a disk image, so source_path is the image
  // itself. It is resolved first because the fingerprint holds a canonical path.
  auto image = env.canonical_path(job.source_path);
  if (!image.ok()) return Err("Could not resolve the cataloged disk image: " + platform::os_error_text(image.error()));
  if (!storage::same_path(fingerprint.canonical_path, *image)) {
    return Err(std::string("The persisted analysis does not match the cataloged disk image"));
  }
  return {};
}

// The job is tested before the routes part, so both start from a completed analysis. The local
// route gets this row as its first and reads it again.
Result<std::string, std::string> launch_filesystem_undelete(const shell::ApplicationHandle& app,
                                                            const shell::AppState& state,
                                                            const records::StartFilesystemUndeleteRequest& request) {
  HOLVEN_TRY_ASSIGN(catalog::ScanJob job, read_analysis_job(state, request.analysis_job_id));
  HOLVEN_TRY(ensure_completed_analysis_job(job));
  if (job.source_kind == "filesystem-device") return prepare_privileged_undelete(app, state, request, job);
  return launch_local_undelete(app, state, request, job);
}

// Errors arrive as text, and the wording alone decides their kind. Changing one of these constants
// in only one place would send its errors to the general classifier.
records::CommandError undelete_command_error(std::string message) {
  // The prefix is removed, so the person sees only what follows it. The length test means "at
  // least as long as the prefix", which keeps substr within range; a message that is just the
  // prefix gives an empty text.
  if (message.size() > kWorkspaceUnavailablePrefix.size() - 1 && message.starts_with(kWorkspaceUnavailablePrefix)) {
    return records::CommandError::make("workspaceUnavailable", message.substr(kWorkspaceUnavailablePrefix.size()), true);
  }
  if (message == kEncryptionUnverified || message == kEncryptedSource) {
    return records::CommandError::make("sourceUnsupported", message, false);
  }
  return records::classify_error_message(std::move(message));
}

// Each path answers the call once and gives up the reply by moving it. For a local start, success
// means that the worker was started; how the undelete ended comes later, in its completion event.
void start_filesystem_undelete_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  auto state = app.state(call.command);
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto request = records::deserialize_start_filesystem_undelete_request(call.args);
  if (!request.ok()) return std::move(call.reply).reject_text(request.error());
  auto launched = launch_filesystem_undelete(app, state.value(), request.value());
  if (!launched.ok()) return std::move(call.reply).reject(undelete_command_error(std::move(launched).error()).into_value());
  std::move(call.reply).reply(json::to_text(json::Value(launched.value())));
}

}  // namespace holven::analysis
