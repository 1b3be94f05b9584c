#include "app/acquisition/completed_images.h"

#include <set>

#include "app/acquisition/image_seal.h"
#include "app/acquisition/source_imaging.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/catalog/startup_repair.h"
#include "app/privileged/client/session.h"
#include "app/storage/output_directories.h"
#include "app/storage/storage_error.h"
#include "platform/private_folder.h"
#include "src/acquisition/map_files.h"
#include "src/engines/photorec/photorec_job.h"
#include "src/engines/photorec/photorec_results.h"
#include "src/json/utf8.h"

namespace holven::acquisition {
namespace {



// The one directory that holds both artifacts.
Result<std::string, std::string> shared_parent(const std::string& image_path, const std::string& map_path,
                                               std::string_view no_parent, std::string_view different) {
  if (platform::path_components(image_path).empty()) return Err(std::string(no_parent));
  std::string directory = platform::parent_directory(image_path);
  if (platform::path_components(map_path).empty() || !storage::same_path(platform::parent_directory(map_path), directory)) {
    return Err(std::string(different));
  }
  return directory;
}

// The map names this job's source and image (unset columns compare as "").
bool map_belongs_to(const AcquisitionMap& map, const catalog::ScanJob& job, std::uint64_t capacity) {
  return map.source.media_id == job.source_media_identity.value_or("") && map.source.capacity_bytes == capacity &&
         map.source.fingerprint == job.acquisition_source_fingerprint.value_or("") &&
         map.destination.artifact_id == job.acquisition_artifact_identity.value_or("") &&
         map.destination.expected_size_bytes == capacity;
}

// Never blocking: what lies at an artifact's name may be a FIFO, which a
// plain open would wait on until something wrote to it.
platform::OpenOptions read_only() { return platform::OpenOptions::inspect(); }

// Whether the journal at `path` holds a save. One that was never written to
// (0 bytes, or allocated with both slots empty) is the journal of a start
// whose broker never imaged: its approval refused, its checks failed.
Result<bool, std::string> checkpoint_saved(platform::Env& env, const std::string& path) {
  auto info = env.stat_no_follow(path);
  if (!info.ok()) return Err("Could not inspect the acquisition checkpoint: " + platform::os_error_text(info.error()));
  if (info->size == 0) return false;
  if (info->size != kJournalLength) return true;
  auto loaded = load_acquisition_map(env, path);
  return !loaded.ok() || loaded.value().has_value();
}

// Whether anything lies at one of the names of the unbound job `job_id` in
// `directory`: its image, journal or plain map.
Result<bool, std::string> unbound_files_left(platform::Env& env, const std::string& directory, std::string_view job_id) {
  const std::pair<std::string, std::string_view> names[] = {{image_file_name(job_id), "acquisition image"},
                                                            {journal_file_name(job_id), "acquisition checkpoint"},
                                                            {plain_map_file_name(job_id), "acquisition checkpoint"}};
  for (const auto& [name, label] : names) {
    HOLVEN_TRY_ASSIGN(bool there, artifact_exists(env, platform::join_path(directory, name), label));
    if (there) return true;
  }
  return false;
}

// The control folders of brokers that ended go with a job's files. One of
// this job's runs that stays keeps the row (kControlFolderKept); another
// job's stays and is said in `notes`, never keeping this row. A workspace
// start-up already swept is not listed again. Returns how many went: the
// caller flushes the workspace once for all it removed.
Result<std::size_t, std::string> sweep_control_folders(platform::Env& env, const std::string& directory,
                                                      std::string_view job_id, std::vector<std::string>* notes,
                                                      SweptWorkspaces* swept) {
  std::size_t removed = 0;
  std::vector<client::ControlFolderLeft> left;
  if (swept != nullptr && swept->contains(directory)) {
    left = swept->at(directory);
  } else {
    client::ControlFolderSweep sweep = client::sweep_stale_control_folders(env, directory);
    removed = sweep.removed;
    for (const client::ControlFolderLeft& folder : sweep.left) {
      if (folder.job_id != job_id && notes != nullptr) notes->push_back(control_folder_left_note(directory, folder));
    }
    if (swept != nullptr) (*swept)[directory] = sweep.left;
    left = std::move(sweep.left);
  }
  for (const client::ControlFolderLeft& folder : left) {
    if (!job_id.empty() && folder.job_id == job_id) return Err(std::string(kControlFolderKept));
  }
  return removed;
}

// The one flush of a delete that removed nothing but control folders (and a
// cleanup record): the row goes next, and a power cut must not bring back a
// folder that nothing names.
Result<void, std::string> flush_removals(platform::Env& env, const std::string& directory, bool removed_any) {
  if (!removed_any) return {};
  if (auto synced = env.sync_directory(directory); !synced.ok()) {
    return Err("Could not remove the control folders of earlier administrator runs: " +
               platform::os_error_text(synced.error()));
  }
  return {};
}

}  // namespace

Result<CompletedAcquisition, std::string> load_completed_acquisition(const storage::DestinationAccess& access,
                                                                     const catalog::ScanJob& job) {
  bool complete = job.acquisition_status == AcquisitionStatus::Completed ||
                  job.acquisition_status == AcquisitionStatus::CompletedWithUnreadableRegions;
  if (!complete || (job.working_output_path && !catalog::working_path_is_image_workspace(job))) {
    return Err(std::string("This job does not have a completed source image awaiting its first recovery scan"));
  }
  if (!job.acquisition_image_path) return Err(std::string("The completed acquisition image path is missing"));
  if (!job.acquisition_map_path) return Err(std::string("The completed acquisition checkpoint path is missing"));
  const std::string& image_path = *job.acquisition_image_path;
  const std::string& map_path = *job.acquisition_map_path;
  HOLVEN_TRY_ASSIGN(const std::string directory,
                    shared_parent(image_path, map_path, "The completed acquisition image has no parent directory",
                                  "The completed acquisition artifacts have different parents"));
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace, storage::capture_destination_identity(access, directory));
  HOLVEN_TRY(check_bound_artifact_path(access, workspace, image_path, "completed acquisition image"));
  HOLVEN_TRY(check_bound_artifact_path(access, workspace, map_path, "completed acquisition checkpoint"));
  HOLVEN_TRY_ASSIGN(VerifiedImage verified,
                    verify_completed_acquisition(*access.env, job, image_path, map_path, workspace.volume_uuid));
  return CompletedAcquisition{std::move(verified.image_path), verified.unreadable_bytes, std::move(workspace)};
}

Result<VerifiedImage, std::string> verify_completed_acquisition(platform::Env& env, const catalog::ScanJob& job,
                                                                const std::string& image_path,
                                                                const std::string& map_path,
                                                                std::string_view workspace_volume) {
  auto image = env.open(image_path, read_only());
  if (!image.ok()) return Err("Could not open the completed acquisition image: " + platform::os_error_text(image.error()));
  if (!job.acquisition_artifact_identity) return Err(std::string("The completed acquisition image identity is missing"));
  // Read once here, judged below in its turn: what the map records of the
  // image tells it from another volume's file at its name.
  auto loaded = load_acquisition_map(env, map_path);
  const AcquisitionMap* saved = loaded.ok() && loaded.value() ? &*loaded.value() : nullptr;
  HOLVEN_TRY_ASSIGN(const bool bound,
                    is_bound_image(env, image.value(), *job.acquisition_artifact_identity, saved, workspace_volume));
  if (!bound) return Err(std::string("The completed acquisition image was replaced"));
  if (!job.acquisition_source_capacity_bytes) return Err(std::string("The completed acquisition capacity is missing"));
  const std::uint64_t capacity = *job.acquisition_source_capacity_bytes;
  auto info = env.stat(image.value());
  if (!info.ok()) return Err("Could not inspect the completed image: " + platform::os_error_text(info.error()));
  if (info.value().size != capacity) return Err(std::string("The completed acquisition image length changed"));
  auto sealed = image_is_sealed(env, image.value());
  if (!sealed.ok()) return Err("Could not inspect the completed image: " + platform::os_error_text(sealed.error()));
  if (!sealed.value()) return Err(std::string("The completed acquisition image is no longer read-only"));

  if (!loaded.ok()) return Err("Could not validate the completed checkpoint: " + loaded.error().text());
  if (!loaded.value()) return Err(std::string("The completed acquisition checkpoint is missing"));
  const AcquisitionMap& map = *loaded.value();
  AcquisitionSnapshot sums = summarize_acquisition_map(map);
  if (!map_belongs_to(map, job, capacity) || sums.pending_bytes != 0 ||
      job.acquisition_recovered_bytes != sums.recovered_bytes ||
      job.acquisition_unreadable_bytes != sums.unreadable_bytes || job.acquisition_pending_bytes != std::uint64_t{0}) {
    return Err(std::string("The completed acquisition image, checkpoint, and catalog accounting do not match"));
  }
  return VerifiedImage{image_path, sums.unreadable_bytes};
}

std::string control_folder_left_note(const std::string& workspace, const client::ControlFolderLeft& left) {
  return "The control folder " + json::to_valid_utf8(platform::join_path(workspace, left.name)) +
         " of an earlier administrator run could not be removed (it holds something Holvenmarsh did not put there, "
         "or it is in use), so it stays";
}

Result<void, std::string> remove_acquisition_artifacts(const storage::DestinationAccess& access,
                                                       const catalog::ScanJob& job,
                                                       const std::optional<std::string>& unbound_workspace,
                                                       const BeforeRemoval& before_removal,
                                                       std::vector<std::string>* notes, SweptWorkspaces* swept) {
  platform::Env& env = *access.env;
  if (!job.acquisition_image_path) {
    if (!unbound_workspace) return {};
    HOLVEN_TRY_ASSIGN(const std::size_t folders_removed,
                      sweep_control_folders(env, *unbound_workspace, job.id, notes, swept));
    // Most unbound jobs left nothing there: the workspace's own checks (an
    // inventory) are run only when a file is at one of the job's names. The
    // image may be gone while its journal stays (removed by hand, or by a
    // delete stopped after it): what is left goes all the same, and its
    // flush covers the control folders too.
    HOLVEN_TRY_ASSIGN(bool files_left, unbound_files_left(env, *unbound_workspace, job.id));
    if (!files_left) return flush_removals(env, *unbound_workspace, folders_removed > 0);
    HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace, storage::capture_destination_identity(access, *unbound_workspace));
    return remove_unbound_job_files(env, workspace.canonical_path, job.id, before_removal);
  }
  if (!job.acquisition_map_path) return Err(std::string("The acquisition checkpoint path is missing"));
  const std::string& image_path = *job.acquisition_image_path;
  const std::string& map_path = *job.acquisition_map_path;
  HOLVEN_TRY_ASSIGN(const std::string directory,
                    shared_parent(image_path, map_path, "The acquisition image has no parent directory",
                                  "The acquisition artifacts do not share one verified directory"));
  // A broker of an earlier session outlives the window; it would go on
  // writing into files unlinked under it.
  if (acquisition_broker_alive(env, map_path)) return Err(std::string(kDeleteWhileImaging));
  // Ended runs' control folders go first: one of this job's that cannot go
  // keeps the row before anything else of it went; the last flush below
  // covers their removal.
  HOLVEN_TRY_ASSIGN(const std::size_t folders_removed, sweep_control_folders(env, directory, job.id, notes, swept));
  const std::string restore_record = platform::join_path(directory, restore_record_file_name(job.id));
  HOLVEN_TRY_ASSIGN(bool restore_pending, artifact_exists(env, restore_record, "pending source-mount cleanup record"));
  // Only root's store says what to mount, and the next broker run of the
  // disk mounts what it holds of any other job. A live analysis is never
  // resumed (its own end already ran a broker to bring the volumes back), so
  // the record beside its image only says that a run of it stopped: it goes
  // with the image. A deep scan's resume brings its volumes back first.
  const bool never_resumed = job.source_kind == kLiveAnalysisSourceKind;
  if (restore_pending && !never_resumed) {
    return Err(std::string(
        "This job still has a protected source-mount restoration record. Reconnect the exact source and resume once "
        "so Holvenmarsh can restore it before removing the job"));
  }
  // Only a file goes as the record: anything else there (a folder, a link)
  // is not ours, and would stay after everything else went.
  if (restore_pending) {
    auto record = env.stat_no_follow(restore_record);
    if (record.ok() && !record->is_regular()) return Err(std::string(kRestoreRecordNotOurs));
  }
  auto drop_restore_record = [&]() -> Result<void, std::string> {
    if (!restore_pending) return {};
    if (auto removed = env.remove_file(restore_record); !removed.ok() && removed.error().kind != platform::IoErrorKind::NotFound) {
      return Err("Could not remove the source-mount cleanup record: " + platform::os_error_text(removed.error()));
    }
    return {};
  };
  HOLVEN_TRY_ASSIGN(bool image_present, artifact_exists(env, image_path, "acquisition image"));
  HOLVEN_TRY_ASSIGN(bool map_present, artifact_exists(env, map_path, "acquisition checkpoint"));
  if (!image_present && !map_present) {
    // A delete stopped after the image and journal went may still have left
    // the record and a broker's control folder.
    HOLVEN_TRY(drop_restore_record());
    return flush_removals(env, directory, restore_pending || folders_removed > 0);
  }
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace, storage::capture_destination_identity(access, directory));
  if (!job.acquisition_artifact_identity) return Err(std::string("The acquisition image identity is missing"));
  if (!job.acquisition_source_fingerprint) return Err(std::string("The acquisition source fingerprint is missing"));
  if (!job.acquisition_source_capacity_bytes) return Err(std::string("The acquisition source capacity is missing"));
  const std::uint64_t capacity = *job.acquisition_source_capacity_bytes;

  // The map, where one was saved, is read once and judged after the image:
  // what it records of the image tells it from another volume's file.
  std::optional<LoadResult> loaded;
  if (map_present) {
    HOLVEN_TRY(check_bound_artifact_path(access, workspace, map_path, "acquisition checkpoint"));
    HOLVEN_TRY_ASSIGN(bool saved, checkpoint_saved(env, map_path));
    if (saved) loaded = load_acquisition_map(env, map_path);
  }
  const AcquisitionMap* saved_map = loaded && loaded->ok() && loaded->value() ? &*loaded->value() : nullptr;
  if (image_present) {
    HOLVEN_TRY(check_bound_artifact_path(access, workspace, image_path, "acquisition image"));
    auto image = env.open(image_path, read_only());
    if (!image.ok()) return Err("Could not reopen the acquisition image: " + platform::os_error_text(image.error()));
    HOLVEN_TRY_ASSIGN(const bool bound, is_bound_image(env, image.value(), *job.acquisition_artifact_identity,
                                                       saved_map, workspace.volume_uuid));
    if (!bound) return Err(std::string("The acquisition image was replaced and will not be removed"));
  }
  if (loaded) {
    if (!loaded->ok()) return Err("Could not validate the acquisition checkpoint: " + loaded->error().text());
    if (!loaded->value()) return Err(std::string("The acquisition checkpoint disappeared"));
    const AcquisitionMap& map = *loaded->value();
    if (map.source.capacity_bytes != capacity || map.source.fingerprint != *job.acquisition_source_fingerprint ||
        map.destination.artifact_id != *job.acquisition_artifact_identity ||
        map.destination.expected_size_bytes != capacity) {
      return Err(std::string("The acquisition checkpoint no longer matches its catalog binding and will not be removed"));
    }
  }

  if (before_removal) HOLVEN_TRY(before_removal());
  // What killed saves of the map left beside it goes first: while the
  // image or map is there, a later delete looks again.
  if (auto siblings = remove_stale_map_siblings(env, map_path); !siblings.ok()) {
    return Err("Could not remove the acquisition checkpoint: " + platform::os_error_text(siblings.error()));
  }
  if (image_present) {
    // Through a descriptor that never follows a link: the mark is taken off
    // the very file that was checked.
    auto image = env.open(image_path, read_only());
    if (!image.ok()) return Err("Could not inspect image permissions: " + platform::os_error_text(image.error()));
    if (auto unlocked = unseal_image(env, image.value()); !unlocked.ok()) {
      return Err("Could not unlock the image for removal: " + platform::os_error_text(unlocked.error()));
    }
    image.value().reset();
    if (auto removed = env.remove_file(image_path); !removed.ok()) {
      return Err("Could not remove the acquisition image: " + platform::os_error_text(removed.error()));
    }
  }
  if (map_present) {
    if (auto removed = env.remove_file(map_path); !removed.ok()) {
      return Err("Could not remove the acquisition checkpoint: " + platform::os_error_text(removed.error()));
    }
  }
  HOLVEN_TRY(drop_restore_record());
  if (auto synced = env.sync_directory(directory); !synced.ok()) {
    return Err("Could not remove the acquisition image: " + platform::os_error_text(synced.error()));
  }
  return {};
}

Result<void, std::string> remove_unbound_output_folder(platform::Env& env, const catalog::ScanJob& job) {
  if (!job.final_output_path || job.working_output_path == job.final_output_path) return {};
  const std::string& folder = *job.final_output_path;
  if (!env.stat_no_follow(folder).ok()) return {};
  const std::string parent = platform::parent_directory(folder);
  storage::remove_empty_private_directory(env, parent, folder);
  // One that is still there, empty, private and ours could not be removed:
  // the row stays to name it.
  if (auto left = env.stat_no_follow(folder); left.ok() && left->is_directory() &&
                                              left->owner == env.effective_user_id() && (left->mode & 07777) == 0700) {
    auto entries = env.list_directory(folder);
    if (entries.ok() && entries->empty()) return Err(std::string(kUnboundOutputKept));
  }
  // The row goes next: a folder that came back after a power cut would be
  // named by nothing.
  if (auto synced = env.sync_directory(parent); !synced.ok()) {
    return Err(std::string(kUnboundOutputKept) + ": " + platform::os_error_text(synced.error()));
  }
  return {};
}

namespace {

// A file or folder at `path` of this user, never through a link.
bool ours(platform::Env& env, const std::string& path, bool folder) {
  auto info = env.stat_no_follow(path);
  return info.ok() && info->owner == env.effective_user_id() && (folder ? info->is_directory() : info->is_regular());
}

// The job's bound deep-scan output, when what lies at its path is that
// folder: the same folder index on the volume the job bound it on (by that
// volume's UUID; another volume mounted at its place may hold a folder with
// the same number).
std::optional<std::string> bound_scan_output(const storage::DestinationAccess& access, const catalog::ScanJob& job) {
  platform::Env& env = *access.env;
  if (job.source_kind != "disk_image" && job.source_kind != "device") return std::nullopt;
  if (!job.working_output_path || !job.output_directory_identity) return std::nullopt;
  const std::string& folder = *job.working_output_path;
  if (!ours(env, folder, true)) return std::nullopt;
  auto now = storage::read_directory_identity(env, folder);
  if (!now.ok()) return std::nullopt;
  std::string volume_now;
  if (access.find_volume) {
    if (auto holding = access.find_volume(folder); holding.ok() && holding.value().volume_uuid) {
      volume_now = *holding.value().volume_uuid;
    }
  }
  if (!is_bound_identity(text_form(now.value()), *job.output_directory_identity, volume_now, job.output_volume_uuid)) {
    return std::nullopt;
  }
  return folder;
}

}  // namespace

Result<std::optional<std::string>, std::string> remove_scan_output_leftovers(const storage::DestinationAccess& access,
                                                                            const catalog::ScanJob& job) {
  platform::Env& env = *access.env;
  const std::optional<std::string> folder = bound_scan_output(access, job);
  if (!folder) return std::optional<std::string>();
  bool removed = false;
  auto remove_file = [&](const std::string& path) {
    if (ours(env, path, false) && env.remove_file(path).ok()) removed = true;
  };
  for (std::string_view name : {engines::kPhotoRecLogName, engines::kPhotoRecStdoutName, engines::kPhotoRecStderrName,
                                 engines::kPhotoRecSessionName}) {
    remove_file(platform::join_path(*folder, std::string(name)));
  }
  if (auto entries = env.list_directory(*folder); entries.ok()) {
    for (const platform::DirEntry& entry : *entries) {
      if (!engines::result_directory_number(entry.name)) continue;
      const std::string results = platform::join_path(*folder, entry.name);
      if (!ours(env, results, true)) continue;
      remove_file(platform::join_path(results, std::string(engines::kPhotoRecReportName)));
      // rmdir refuses a folder that still holds carved files.
      if (env.remove_directory(results).ok()) removed = true;
    }
  }
  const bool gone = env.remove_directory(*folder).ok();
  // The row goes next: what went must not come back after a power cut.
  const std::string flushed = gone ? platform::parent_directory(*folder) : *folder;
  if (removed || gone) {
    if (auto synced = env.sync_directory(flushed); !synced.ok()) {
      return Err("Could not remove this scan's own files from its folder: " + platform::os_error_text(synced.error()));
    }
  }
  if (gone) return std::optional<std::string>();
  return std::optional<std::string>(std::string(kScanOutputStays) + json::to_valid_utf8(*folder));
}

Result<void, std::string> remove_analysis_folder(platform::Env& env, const catalog::ScanJob& job,
                                                 const std::string& jobs_root) {
  if (job.id.empty() || job.id == "." || job.id == ".." || job.id.find('/') != std::string::npos) return {};
  std::string folder;
  if (job.source_kind == "filesystem" && !jobs_root.empty()) {
    folder = platform::join_path(jobs_root, job.id);
  } else if ((job.source_kind == kLiveAnalysisSourceKind || job.source_kind == kDeviceAnalysisSourceKind) &&
             job.working_output_path && job.working_output_path->starts_with("/")) {
    folder = platform::join_path(*job.working_output_path, job.id);
  } else {
    return {};
  }
  auto info = env.stat_no_follow(folder);
  if (!info.ok()) {
    if (info.error().kind == platform::IoErrorKind::NotFound) return {};
    return Err(std::string(kAnalysisFolderKept) + ": " + platform::os_error_text(info.error()));
  }
  if (!info->is_directory()) return {};
  if (auto removed = platform::remove_tree_of(folder, env.effective_user_id()); !removed.ok()) {
    return Err(std::string(kAnalysisFolderKept) + ": " + removed.error().text());
  }
  if (auto synced = env.sync_directory(platform::parent_directory(folder)); !synced.ok()) {
    return Err(std::string(kAnalysisFolderKept) + ": " + platform::os_error_text(synced.error()));
  }
  return {};
}

namespace {

bool says_still_imaging(const catalog::ScanJob& job) {
  return job.error_message == std::optional<std::string>(std::string(kBrokerStillImaging));
}

// One paused acquisition's counts recomputed from its map. While a broker of
// an earlier session still writes the image, the job says so and its counts
// follow only a map that reads whole and is the job's own: a map read
// mid-write never marks the job failed.
Result<void, catalog::CatalogError> account_paused_acquisition(catalog::Connection& conn, const catalog::ScanJob& job) {
  if (!job.acquisition_source_capacity_bytes) return {};
  const std::uint64_t capacity = *job.acquisition_source_capacity_bytes;
  const bool alive = job.acquisition_map_path && acquisition_broker_alive(conn.env(), *job.acquisition_map_path);
  if (alive != says_still_imaging(job)) {
    HOLVEN_TRY(catalog::update_job_status(conn, job.id, job.status,
                                          alive ? std::optional<std::string>(std::string(kBrokerStillImaging))
                                                : std::nullopt));
  }
  const catalog::AcquisitionProgress fresh{AcquisitionStatus::Paused, 0, 0, capacity, 0};
  const catalog::AcquisitionProgress foreign{AcquisitionStatus::Failed, 0, 0, capacity, 0};
  catalog::AcquisitionProgress derived = fresh;
  if (job.acquisition_map_path) {
    auto loaded = load_acquisition_map(conn.env(), *job.acquisition_map_path);
    if (!loaded.ok()) {
      // A map that could not be read now may read well later: keep the job.
      if (alive || loaded.error().kind == AcquisitionMapErrorKind::Io) return {};
      derived = foreign;
    } else if (loaded.value()) {
      const AcquisitionMap& map = *loaded.value();
      if (!map_belongs_to(map, job, capacity)) {
        if (alive) return {};
        derived = foreign;
      } else {
        AcquisitionSnapshot sums = summarize_acquisition_map(map);
        derived = {AcquisitionStatus::Paused, sums.recovered_bytes, sums.unreadable_bytes, sums.pending_bytes,
                   sums.pass};
      }
    } else if (alive) {
      return {};
    }
  }
  bool same = job.acquisition_status == derived.status && job.acquisition_recovered_bytes == derived.recovered_bytes &&
              job.acquisition_unreadable_bytes == derived.unreadable_bytes &&
              job.acquisition_pending_bytes == derived.pending_bytes && job.acquisition_pass == derived.pass;
  if (!same) HOLVEN_TRY(catalog::update_acquisition_progress(conn, job.id, derived));
  return {};
}

}  // namespace

Result<void, catalog::CatalogError> sync_acquisition_accounting(catalog::Connection& conn) {
  HOLVEN_TRY_ASSIGN(std::vector<catalog::ScanJob> paused, catalog::list_paused_acquisitions(conn));
  for (const catalog::ScanJob& job : paused) HOLVEN_TRY(account_paused_acquisition(conn, job));
  return {};
}

Result<bool, catalog::CatalogError> follow_earlier_broker(catalog::Connection& conn, const catalog::ScanJob& job) {
  if (!says_still_imaging(job) || job.acquisition_status != AcquisitionStatus::Paused) return false;
  HOLVEN_TRY(account_paused_acquisition(conn, job));
  return true;
}

Result<std::uint64_t, catalog::CatalogError> apply_retention(catalog::Connection& conn,
                                                            const storage::DestinationAccess& access,
                                                            std::uint64_t cutoff_ms, std::size_t keep,
                                                            const std::string& jobs_root, SweptWorkspaces* swept,
                                                            std::vector<std::string>* notes) {
  // A deep scan's folder that keeps its found files is said, and its row goes.
  auto scan_output_left = [&](const catalog::ScanJob& job) {
    auto left = remove_scan_output_leftovers(access, job);
    if (left.ok() && left.value() && notes != nullptr) notes->push_back(*left.value());
    return left.ok();
  };
  return catalog::apply_job_retention(conn, cutoff_ms, keep, [&](const catalog::ScanJob& job) {
    return remove_acquisition_artifacts(access, job, job.working_output_path, {}, notes, swept).ok() &&
           remove_unbound_output_folder(*access.env, job).ok() &&
           remove_analysis_folder(*access.env, job, jobs_root).ok() && scan_output_left(job);
  });
}

Result<SweptWorkspaces, catalog::CatalogError> sweep_broker_leftovers(catalog::Connection& conn,
                                                                     std::vector<std::string>* notes) {
  // Every workspace a job's image names, however many newer jobs there are.
  HOLVEN_TRY_ASSIGN(std::vector<catalog::ScanJob> jobs, catalog::list_jobs_with_images(conn));
  std::set<std::string> workspaces;
  for (const catalog::ScanJob& job : jobs) {
    if (job.acquisition_image_path) workspaces.insert(platform::parent_directory(*job.acquisition_image_path));
  }
  SweptWorkspaces swept;
  for (const std::string& workspace : workspaces) {
    client::ControlFolderSweep sweep = client::sweep_stale_control_folders(conn.env(), workspace);
    if (notes != nullptr) {
      for (const client::ControlFolderLeft& folder : sweep.left) notes->push_back(control_folder_left_note(workspace, folder));
    }
    swept.emplace(workspace, std::move(sweep.left));
  }
  return swept;
}

}  // namespace holven::acquisition
