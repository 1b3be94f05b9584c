// The quick scan: a walk of the chosen folder that offers each file to the
// content classification and stores every candidate as the job's results.
//
// Invariants:
//   - The source is never written; directories are opened relative to their
//     parent's descriptor without following a link, so a link swapped into
//     the tree cannot lead the walk elsewhere. A link and the root of
//     another mount are counted but neither entered nor classified.
//   - Results are stored in walk order, one batch per transaction, by one
//     writer thread while the walker fills the next batch (a queue of one:
//     at most two batches in memory). A catalog failure ends the walk at the
//     next hand-off with that error; nothing after the failed batch is
//     stored. A cancelled walk stores everything it found.
//   - The writer has finished (and is joined) before the closing event and
//     on every path out of the walk.
//   - Entry-level problems only add warnings; folder and catalog problems
//     end the scan with a message.
//
// Job states: scanning (the walk) -> indexing -> ready | cancelled; a
// failure leaves the stored results and the worker marks the job failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/catalog/jobs.h"
#include "app/jobs/source_rechecks.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/storage_access.h"
#include "base/result.h"
#include "platform/env.h"
#include "src/items/recovery_item.h"

namespace holven::jobs {

inline constexpr std::uint64_t kQuickScanEntryLimit = 250'000;
inline constexpr std::size_t kQuickScanDepthLimit = 64;
inline constexpr std::size_t kQuickScanBatchSize = 1000;
inline constexpr std::size_t kQuickScanWarningCap = 1000;
inline constexpr std::uint64_t kProgressEveryEntries = 128;

struct ScanLimits {
  std::uint64_t max_entries = kQuickScanEntryLimit;
  std::size_t max_depth = kQuickScanDepthLimit;  // levels below the folder
};

// Where "scan-progress" goes.
struct ScanProgressTarget {
  shell::ApplicationHandle app;
  std::string job_id;
};

// Where the results go.
struct ScanResultSink {
  shell::CatalogHandle catalog;
  std::string job_id;
};

struct FolderScanOutcome {
  std::string root;  // the folder's canonical path
  std::vector<std::string> warnings;
  std::uint64_t scanned_entries = 0;
  std::uint64_t discovered_items = 0;
  std::uint64_t bytes_examined = 0;
  std::uint64_t warning_total = 0;
  bool cancelled = false;
};

Result<FolderScanOutcome, std::string> scan_folder_loop(platform::Env& env, const std::string& folder,
                                                        const ScanLimits& limits, const CancelFlag& cancel,
                                                        std::size_t batch_size, const ScanProgressTarget& progress,
                                                        const ScanResultSink& sink, std::size_t warning_cap);

Result<void, std::string> flush_scan_batch(const ScanResultSink& sink, const std::vector<RecoveryItem>& batch);

// Walks `source.source_path` (the start command's quick context) and checks
// the source's identity and health again after an uncancelled walk; the job
// as stored at the end, with the warning texts.
Result<std::pair<catalog::ScanJob, std::vector<std::string>>, std::string> run_quick_scan(
    const shell::ApplicationHandle& app, const std::string& job_id, const ScannedSourceCheck& source,
    const CancelFlag& cancel, const shell::CatalogHandle& catalog);

}  // namespace holven::jobs
