// The undelete of an analysis made directly on a live disk
// ("filesystem-device" jobs): it cannot run in this process, so it becomes a
// TestDisk undelete request for the elevated broker, whose client refuses
// such requests until the restricted worker is released. The person sees the
// job id, then one "filesystem-recovery-complete" carrying the refusal.
//
// The worker holds the registry entry "filesystem-recovery:<id>" from the
// launch until its completion event is sent; it removes the broker control
// folder again when the folder still verifies.
#pragma once

#include <string>

#include "app/analysis/record/durable_record.h"
#include "app/catalog/jobs.h"
#include "app/records/result_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/storage/source_resolution.h"

namespace holven::analysis {

// The undelete start's checks of the job, its workspace, its analysis and
// the live source, then the launch.
Result<std::string, std::string> prepare_privileged_undelete(const shell::ApplicationHandle& app,
                                                             const shell::AppState& state,
                                                             const records::StartFilesystemUndeleteRequest& request,
                                                             const catalog::ScanJob& job);

Result<std::string, std::string> launch_privileged_filesystem_undelete(
    const shell::ApplicationHandle& app, const shell::AppState& state,
    const records::StartFilesystemUndeleteRequest& request, const catalog::ScanJob& job,
    const CompletedAnalysis& analysis, const storage::ResolvedSource& source, const std::string& workspace);

Result<void, std::string> check_analysis_workspace_off_source(const storage::StorageAccess& access,
                                                              const std::string& workspace,
                                                              const storage::ResolvedSource& source);

Result<void, std::string> adopt_reselected_analysis_workspace(const shell::AppState& state,
                                                              const catalog::ScanJob& job,
                                                              const std::string& workspace,
                                                              const CompletedAnalysis& analysis);

}  // namespace holven::analysis
