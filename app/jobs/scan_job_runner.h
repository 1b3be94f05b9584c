// run_scan_job: the body of a deep scan on its worker thread. A disk image
// is carved at once (run_deep_scan). A live source is never carved
// directly: the privileged broker first images it read-only into the image
// workspace; what the broker reports is checked against what is on disk
// (the image's identity, the map's accounting), accounted in the catalog,
// and only a complete image is carved, the plan switched over to it.
//
//   live plan --acquireImage--> broker run --completed--> checks --> imaged plan --> run_deep_scan
//                                   |  cancelled: resumable outcome (image paused, nothing carved)
//                                   \  failed:    CommandError (image paused with the map's counts)
//
// Invariants: the broker session is cleaned up (after a re-check of its
// directories) before anything is carved and whatever happened; a failed
// or stopped image is never carved and stays resumable in the workspace.
#pragma once

#include <string>

#include "app/jobs/deep_scan_plan.h"
#include "app/records/command_error.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/operation_registry.h"
#include "base/result.h"

namespace holven::jobs {

inline constexpr std::string_view kIncompleteImageWarning =
    "The source image is incomplete but safely checkpointed and can be resumed";

Result<ScanOutcome, records::CommandError> run_scan_job(const shell::ApplicationHandle& app, const std::string& job_id,
                                                        DeepScanPlan& plan, const CancelFlag& cancel,
                                                        const shell::AppState& state);

}  // namespace holven::jobs
