// resume_scan: an image-first deep scan that stopped before its carving
// is started again. Two routes: an image still paused is continued by the
// privileged broker (an acquireImage request with resume set, then the
// carving); a complete image is carved directly, never touching the live
// source. Resuming never images in the application process.
//
// Invariants: nothing is written before the catalog moves the job back to
// scanning, and that move happens at most once per stop, so of two resumes
// of one job only one gets past it; every earlier refusal leaves the job
// resumable as it was.
#pragma once

#include <string>
#include <utility>

#include "app/catalog/jobs.h"
#include "app/jobs/deep_scan_plan.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"
#include "app/storage/destination_checks.h"
#include "base/result.h"

namespace holven::jobs {

inline constexpr std::size_t kMaxResumeJobIdBytes = 128;
// A paused job whose image or checkpoint is gone from its reachable
// workspace (a delete stopped half way, or files removed by hand).
inline constexpr std::string_view kWorkingImageMissing =
    "The working image of this scan is missing, so it cannot be resumed. Reconnect the drive that holds it if it "
    "was removed; otherwise delete the job";
// An analysis images its source only to read its partitions: a resume would
// carve the image as a deep scan, which the analysis never offered.
inline constexpr std::string_view kAnalysisNotResumable =
    "A filesystem analysis cannot be resumed. Start the analysis again, or delete this job to remove its working "
    "image";

struct PlannedOutput {
  std::string path;
  RecoveryDestinationIdentity parent;  // the directory that holds it
};

// The job's bound final output path with its parent captured again (the
// parent must still be where it was), or, unbound, "Holvenmarsh Scan " + job
// id inside the image's directory.
Result<PlannedOutput, std::string> resolve_planned_deep_scan_output(const storage::DestinationAccess& access,
                                                                    const catalog::ScanJob& job,
                                                                    const RecoveryDestinationIdentity& image_directory,
                                                                    const std::string& job_id);

// The plan of a resumable job by its acquisition status (the completed or
// the paused route), every binding re-proven; reads only.
Result<DeepScanPlan, std::string> plan_resumed_scan(const storage::StorageAccess& storage_access,
                                                    const catalog::ScanJob& job, const std::string& job_id);

// The job id, once its worker is started.
Result<std::string, std::string> resume_scan(const shell::ApplicationHandle& app, const shell::AppState& state,
                                             const std::string& job_id);

void resume_scan_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::jobs
