// The analysis workers: one thread per analysis, started by the analysis
// start once its cancel flag is registered.
//
//   disk image:  TestDisk passes on the image in its job folder under
//                "recovery-jobs"
//   image-first: the broker copies the live source into the bound read-only
//                image; the image, its map and the broker's accounting are
//                checked against each other and the catalog; then a volume's
//                image is read for its NTFS boot sector, or TestDisk runs on it
//
// Invariants:
//   - Every ending sets the catalog job's final status once, sends exactly
//     one "filesystem-complete" and then removes the registry entry, so a
//     later cancellation of the job answers false.
//   - A completed analysis is saved and cached only after its candidates
//     pass the rules and its source is fingerprinted again. Candidates that
//     run past the image are left out first, each with a diagnostics line,
//     so that one of them never costs the rest.
//   - One lock at a time, none across a TestDisk or broker run; a poisoned
//     lock skips its step, never the event.
//
// Job status: scanning --worker--> ready | cancelled | failed
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/analysis/record/fingerprint.h"
#include "app/catalog/bindings.h"
#include "app/catalog/jobs.h"
#include "app/privileged/protocol/request.h"
#include "app/records/result_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/output_directories.h"
#include "app/storage/source_resolution.h"
#include "src/engines/testdisk/run_result.h"

namespace holven::analysis {

// Appended to a failed live analysis's message while the source's volumes
// its broker unmounted could not be mounted again (the approval of the run
// that brings them back was refused, or the drive is gone).
inline constexpr std::string_view kVolumesStillAway =
    "The source's volumes that the analysis unmounted are not mounted again, and deleting the job does not mount "
    "them: start an analysis or deep scan of this drive and approve it, which mounts them again first, or unplug "
    "the drive and connect it again";
inline constexpr std::string_view kNtfsProbeDiagnostic =
    "NTFS boot-sector geometry matched the acquired logical-volume image";

struct DiskImageWorkerContext {
  std::optional<shell::ApplicationHandle> app;
  shell::AppState state;
  std::string job_id;
  std::string source_path;  // for the report
  AnalysisSourceFingerprint fingerprint;
  std::string testdisk;
  RecoveryDestinationIdentity job_root;
  storage::OutputDirectoryBinding job_directory;
  engines::TestDiskPlan second_pass;
  jobs::CancelFlag cancel;
};

void run_filesystem_analysis_worker(DiskImageWorkerContext context);

struct ImageFirstWorkerContext {
  std::optional<shell::ApplicationHandle> app;
  shell::AppState state;
  std::string job_id;
  protocol::BrokerOperation request;  // acquireImage for this job
  std::string source_label;
  engines::TestDiskPlan second_pass;
  std::string workspace;
  RecoveryDestinationIdentity workspace_identity;
  catalog::AcquisitionBinding acquisition;
  std::string testdisk;
  std::optional<std::string> undelete_block_reason;
  std::optional<std::string> volume_label;  // logical volumes and folders only
  std::optional<storage::SourceMediaBinding> source_media;
  jobs::CancelFlag cancel;
};

void run_image_first_analysis_worker(ImageFirstWorkerContext context);

// The whole-volume candidate of an image that starts with an NTFS boot
// sector whose geometry fits `capacity`; nothing otherwise, also when the
// first 512 bytes cannot be read.
std::optional<engines::TestDiskPartitionCandidate> probe_ntfs_volume_image(platform::Env& env,
                                                                           const std::string& image_path,
                                                                           std::uint64_t capacity,
                                                                           const std::optional<std::string>& label);

// Sets the job's final status (a poisoned lock or a catalog error skips it).
void set_analysis_job_status(const shell::AppState& state, const std::string& job_id, JobStatus status,
                             const std::optional<std::string>& message);
// Registers `cancel` under `key` ("Filesystem recovery state is unavailable"
// when the registry is poisoned), then starts `worker` on a thread of its
// own; a thread that cannot start takes the registration away again and the
// answer is `not_started` followed by the error.
Result<void, std::string> start_registered_worker(const shell::ApplicationHandle& app, const shell::AppState& state,
                                                  const std::string& key, const jobs::CancelFlag& cancel,
                                                  std::string_view not_started, shell::Task worker);
// The last step of every ending: the job id leaves the registry.
void release_analysis_registration(const shell::AppState& state, const std::string& key, const jobs::CancelFlag& own);

}  // namespace holven::analysis
