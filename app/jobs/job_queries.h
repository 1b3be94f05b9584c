// What the page asks of finished scans: the job history, one job, a page and
// a summary of results, the inline preview of one result, and Keep
// Everything. Each command's body runs on the blocking pool; the catalog
// mutex is held only for catalog calls, never across a source check or a
// file read.
//
// The preview reads a result only after re-proving its binding: a quick
// job's live folder must be on the bound medium and volume; a deep job's
// carved file must lie in the verified output directory, which is checked
// again after the read (a directory swapped during the read fails the
// preview even though it was built). Keep Everything records the deep scan's
// output as the job's final output and completes it; it copies nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/catalog/jobs.h"
#include "app/catalog/result_records.h"
#include "app/records/replies.h"
#include "app/records/result_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"
#include "app/storage/storage_access.h"
#include "base/result.h"
#include "platform/env.h"
#include "src/preview/file_preview.h"

namespace holven::jobs {

inline constexpr std::string_view kJobNotFound = "Recovery job was not found";
inline constexpr std::string_view kItemNotInScan = "The requested file is not part of this scan";
inline constexpr std::string_view kKeepEverythingDeepOnly = "Keep Everything is available only for deep recovery scans";
inline constexpr std::string_view kKeptFilesNotFlushed =
    "The recovered files could not be written to the destination drive's disk, so the job is not finished. Check the "
    "drive, then choose Keep Everything again: ";
inline constexpr std::size_t kDefaultJobListLimit = 20;

Result<std::vector<catalog::ScanJob>, std::string> list_scan_jobs(const shell::AppState& state,
                                                                  std::optional<std::uint64_t> limit);
// One job; an analysis's with what the settles of its cut undeletes said
// (read through `env`; nothing of them without one).
Result<records::JobSummary, std::string> get_scan_summary(platform::Env* env, const shell::AppState& state,
                                                          const std::string& job_id);
Result<catalog::ResultPage, std::string> list_scan_results(const shell::AppState& state,
                                                           const records::ListScanResultsRequest& request);
Result<catalog::ResultSummary, std::string> summarize_scan_results(const shell::AppState& state,
                                                                   const records::SummarizeScanResultsRequest& request);
Result<preview::FilePreview, std::string> preview_recovery_file(const storage::StorageAccess& access,
                                                                const shell::AppState& state,
                                                                const std::string& job_id, const std::string& item_id);
Result<records::KeepEverythingResult, std::string> keep_everything(const storage::StorageAccess& access,
                                                                   const shell::AppState& state,
                                                                   const std::string& job_id);

// Command bodies (asynchronous rows).
void list_scan_jobs_command(shell::Invocation call, const shell::ApplicationHandle& app);
void get_scan_summary_command(shell::Invocation call, const shell::ApplicationHandle& app);
void list_scan_results_command(shell::Invocation call, const shell::ApplicationHandle& app);
void summarize_scan_results_command(shell::Invocation call, const shell::ApplicationHandle& app);
void preview_recovery_file_command(shell::Invocation call, const shell::ApplicationHandle& app);
void keep_everything_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::jobs
