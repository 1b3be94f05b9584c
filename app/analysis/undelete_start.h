// Starting an undelete from a completed filesystem analysis: the command body
// of "start_filesystem_undelete" (synchronous). The analysis job is read
// again, its analysis taken from the cache or reopened from its durable
// record, checked against its source and the catalog, the chosen partition
// checked for automatic undelete, the destination bound, the private output
// folder and the undelete's job folder made, and the worker started. An
// undelete has no catalog job: its id lives in the registry and its events.
//
// Routes by the analysis job's source kind: "filesystem" (a disk image) and
// "filesystem-image" (the broker's image of a live source) run TestDisk here;
// "filesystem-device" goes to the privileged route.
//
// One lock at a time (catalog, analysis cache, registry); the worker starts
// only after its cancel flag is registered. A refusal after the folders are
// made leaves them, empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/analysis/record/durable_record.h"
#include "app/catalog/jobs.h"
#include "app/records/command_error.h"
#include "app/records/result_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"
#include "app/storage/source_resolution.h"

namespace holven::analysis {

inline constexpr std::string_view kWorkspaceUnavailablePrefix = "[workspace-unavailable] ";
inline constexpr std::string_view kUndeleteWorkerNotStarted = "The filesystem undelete worker could not be started: ";
inline constexpr std::string_view kEncryptionUnverified =
    "Automatic filesystem undelete is unavailable because Holvenmarsh could not verify that this live source is free "
    "of FileVault or BitLocker encryption. Refresh the device inventory or use deep carving on an unlocked logical "
    "volume.";
inline constexpr std::string_view kEncryptedSource =
    "Automatic filesystem undelete is unavailable because this live source traverses FileVault- or "
    "BitLocker-encrypted physical data. TestDisk analysis remains read-only and virtual; use deep carving on the "
    "unlocked logical volume instead.";
inline constexpr std::string_view kSystemVolumeUnconfirmed =
    "Confirm the live system-volume warning before filesystem undelete";

Result<std::string, std::string> launch_filesystem_undelete(const shell::ApplicationHandle& app,
                                                            const shell::AppState& state,
                                                            const records::StartFilesystemUndeleteRequest& request);
// The code of a refusal: workspace faults and the two encryption texts by
// their own rule, every other text by its wording.
records::CommandError undelete_command_error(std::string message);

Result<std::string, std::string> verify_saved_device_workspace(const shell::AppState& state,
                                                               const catalog::ScanJob& job, platform::Env& env);
Result<CompletedAnalysis, std::string> reopen_verified_analysis(const storage::StorageAccess& access,
                                                                const std::string& workspace,
                                                                const std::string& job_id);
Result<void, std::string> verify_reopened_analysis_matches(const storage::StorageAccess& access,
                                                           const CompletedAnalysis& analysis,
                                                           const catalog::ScanJob& job);
Result<void, std::string> check_analysis_matches_catalog(platform::Env& env,
                                                         const AnalysisSourceFingerprint& fingerprint,
                                                         const catalog::ScanJob& job);
Result<void, std::string> ensure_completed_analysis_job(const catalog::ScanJob& job);
Result<std::string, std::string> check_recovery_destination_path(platform::Env& env, const std::string& path);

void start_filesystem_undelete_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::analysis
