// Starting a filesystem analysis and cancelling analyses and undeletes: the
// command bodies of "start_filesystem_analysis" and
// "cancel_filesystem_operation" (both synchronous), the choice of route
// (a disk-image file is analysed here; every live source first becomes a
// read-only image made by the broker), and the two workspace checks the
// undelete start shares.
//
// Invariants:
//   - Nothing is left behind by a refusal before the job row exists; after
//     it, the row stays in status scanning for the start-up repair (only a
//     failed acquisition binding removes the files it just made).
//   - The worker thread starts only after its cancel flag is registered, so a
//     cancellation reaches it from the first moment; a thread that cannot
//     start takes its registration away again.
//   - One lock at a time: the catalog mutex, then the registry mutex, never
//     both, never while files are created.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/privileged/protocol/request.h"
#include "app/records/result_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_resolution.h"
#include "base/result.h"

namespace holven::analysis {

inline constexpr std::string_view kFilesystemStateUnavailable = "Filesystem recovery state is unavailable";
inline constexpr std::string_view kTestDiskUnavailable = "The packaged TestDisk filesystem engine is unavailable";
inline constexpr std::string_view kAnalysisWorkerNotStarted = "The filesystem analysis worker could not be started: ";

// A live source found again, with the label that names it in messages; a
// disk image is resolved to nothing (no lookup).
struct AnalysisSourceResolution {
  std::optional<storage::ResolvedSource> source;
  std::string label;
};

Result<AnalysisSourceResolution, std::string> resolve_analysis_source_request(
    const storage::StorageAccess& access, const records::StartFilesystemAnalysisRequest& request,
    const shell::SelectionKey& key);

// The canonical workspace, a real directory off the source's disk.
Result<std::string, std::string> check_analysis_workspace(const storage::DestinationAccess& access,
                                                          const std::string& path,
                                                          const storage::ResolvedSource& source);
// Whether `path` (or its deepest existing ancestor) lies on the source's disk.
Result<bool, std::string> check_path_off_source_disk(const storage::DestinationAccess& access,
                                                     const std::string& path, const storage::ResolvedSource& source);

// The new analysis job id, its worker running.
Result<std::string, std::string> launch_filesystem_analysis(const shell::ApplicationHandle& app,
                                                            const shell::AppState& state,
                                                            const records::StartFilesystemAnalysisRequest& request);
// Whether an analysis (by its job id) or an undelete (by "filesystem-recovery:<id>") was flagged.
Result<bool, std::string> cancel_filesystem_operation(const shell::AppState& state, std::string_view job_id);

// The broker job of a live source: its kind and id, the identity the broker
// checks, the workspace (its identity is captured when the session opens).
protocol::PrivilegedJob privileged_job_for(std::string job_id, const storage::ResolvedSource& source,
                                           protocol::PrivilegedSourceIdentity identity, std::string workspace,
                                           bool system_volume_acknowledged);

// `path` and every missing parent, as directories.
Result<void, platform::IoError> create_directories(platform::Env& env, const std::string& path);

void start_filesystem_analysis_command(shell::Invocation call, const shell::ApplicationHandle& app);
void cancel_filesystem_operation_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::analysis
