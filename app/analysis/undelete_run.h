// The local undelete run: TestDisk, in this process, restores every deleted
// file of one NTFS partition of an analysed image (a disk image, or the
// broker's image of a live source) into the undelete's private output folder.
//
// Invariants:
//   - The image is fingerprinted again and its candidates re-checked before
//     TestDisk starts; the image is never written.
//   - Every directory (workspace, analysis folder, job folder, capture folder,
//     destination, private output folder) is re-checked before the launch,
//     every cycle of the watch loop (identities), every 3 s (volumes and free
//     space) and after the end; none may lie on the source's medium. A failed
//     check stops TestDisk at once.
//   - The completion is sent only after the recovered files, moved out of
//     the work folder, are flushed to disk (every file and folder where the
//     drive is FUSE), exactly once, and then the registry entry is removed.
//   - A completed run is a finished undelete only when every file the
//     engine's log lists is in the private folder whole (undelete_outcome.h).
//   - A destination whose free space falls below the reserve stops TestDisk
//     and the run ends with what it wrote checked, in the low-space words.
//   - Where TestDisk named files from the destination's absolute path (a
//     FUSE drive) and a name lost files (undelete_outcome.h), it runs once
//     more into a staging folder of the job folder, with the same checks
//     and cancel, its destination the workspace, stopped once those files
//     are written to their length or the workspace runs low; only on a
//     workspace that gives TestDisk its chain of folders. The staging
//     folder is removed once the files are copied in, whatever happened;
//     a run cut while it copies them in leaves staging and the placing's
//     record (app/jobs/cut_undeletes.h) for the next bring-out.
//   - Nothing is left in the engine's work folder where it can move: what
//     the run could not move is tried again before the flush, and what still
//     stays is named and kept, with its record, for the next start.
//
// Watch loop (one cycle about every 250 ms; the second pass also asks twice a
// second whether its files are written, and cancels when they are):
//   launched -> quick check -> [volume check if due] -> cancel set? -> cancel -> result
//                                                    \-> poll -> running: pause, next cycle
//                                                             \-> exited: full check, wait -> result
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/analysis/record/durable_record.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/jobs/cut_undeletes.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/output_directories.h"
#include "src/engines/testdisk/run_result.h"

namespace holven::analysis {

inline constexpr std::string_view kUndeleteFailed = "TestDisk could not complete NTFS undelete";
inline constexpr std::string_view kRecoveryFolderPrefix = "Holvenmarsh Recovery ";
inline constexpr std::string_view kCaptureFolder = jobs::kUndeleteCaptureFolder;

// What one undelete needs, bound by the undelete start.
struct UndeleteWorkerContext {
  std::optional<shell::ApplicationHandle> app;
  shell::AppState state;
  std::string undelete_job_id;
  std::string analysis_job_id;
  CompletedAnalysis analysis;
  std::string testdisk;
  RecoveryDestinationIdentity workspace;
  storage::OutputDirectoryBinding analysis_directory;
  storage::OutputDirectoryBinding job_directory;
  RecoveryDestinationIdentity destination;
  storage::OutputDirectoryBinding output;
  std::uint32_t partition_number = 0;
  bool logical_volume = false;  // the image holds one filesystem, no partition table
  // The medium no directory may lie on: the live source behind an image-first
  // analysis; none for a disk image.
  std::optional<storage::SourceMediaBinding> source_media;
  std::string registry_key;
  jobs::CancelFlag cancel;
};

void run_filesystem_undelete_worker(UndeleteWorkerContext context);

// How TestDisk's run ended: its result, and whether the run stopped it
// because the destination's free space fell below the reserve.
struct UndeleteRunOutcome {
  engines::TestDiskRunResult result;
  bool out_of_space = false;
};

Result<UndeleteRunOutcome, std::string> run_testdisk_undelete(const UndeleteWorkerContext& context);

// Makes the undeleted files in the folder `output` durable, its own name
// included; the error is the run's.
Result<void, std::string> flush_recovered_files(platform::Env& env, const std::string& output);

}  // namespace holven::analysis
