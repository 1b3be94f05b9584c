// The TestDisk passes of a filesystem analysis: a partition listing, then an
// analysis or deep search, each a contained TestDisk child in a pass folder
// of its own inside the analysis folder, watched until it ends; their
// results merged into one.
//
// Invariants:
//   - A pass owns its TestDisk process tree from launch to return: every
//     early return stops it; the normal end waits for it.
//   - The destination and the output folders are re-verified before the
//     launch, every turn of the watch loop and after the end; a failed check
//     stops TestDisk at once.
//   - A raw device path never reaches an event, an error or a diagnostic:
//     every driver text passes redaction first.
//   - The list of mounts to restore is emptied only when the watched source
//     is gone (three changed-or-gone probes in a row, or forget_mounts_to_restore).
//
// Watch loop of one pass (about every 250 ms, ending early when TestDisk
// exits; heavier checks at most every 3 s):
//
//   launched --check--> [destination/output checks] --> [probe if due]
//       ^                                                     |
//       |                                    cancel set? ---> cancelled result
//       |                                                     |
//       +---- pause (250 ms or TestDisk's exit) <-- running <-poll--> exited -> wait -> result
//
// Runs on the worker's thread and blocks it; reads the cancel flag once per
// turn. Launch and watch from the same thread (the engine's death signal
// follows the launching thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/application.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/destination_checks.h"
#include "app/storage/output_directories.h"
#include "app/storage/source_mounts.h"
#include "app/storage/source_resolution.h"
#include "src/engines/testdisk/job.h"
#include "src/engines/testdisk/run_result.h"
#include "src/engines/testdisk/testdisk_error.h"

namespace holven::analysis {

inline constexpr std::string_view kPartitionListPassFolder = "partition-list";
inline constexpr std::string_view kAnalysisPassFolder = "analysis";
inline constexpr std::uint32_t kPassPollIntervalMs = 250;
inline constexpr std::uint64_t kPassCheckIntervalMs = 3000;
inline constexpr std::string_view kSourceDisconnected =
    "The source drive was disconnected. TestDisk stopped safely, and Holvenmarsh will not restore a stale device "
    "identifier.";

// One pass as the TestDisk driver takes it: source, pass folder, plan,
// physical-device flag and the live mount roots; never a recovery
// destination or a forced partition table.
using TestDiskPassRequest = engines::TestDiskJobRequest;

// What the destination checks of the passes compare: how they reach the
// machine, the bound destination, the analysis folder's binding, the
// source's medium (refused as a destination), and what a low-space refusal
// calls the destination (a live source's is its image workspace).
struct AnalysisDestination {
  storage::DestinationAccess access;
  RecoveryDestinationIdentity identity;
  storage::OutputDirectoryBinding output;
  std::optional<storage::SourceMediaBinding> source;
  storage::SpaceHolder holder = storage::SpaceHolder::kRecoveryDestination;
};

// The live source a pass watches (for a caller that passes one), how it is
// probed, and the mounts that wait to be restored after the run.
struct AnalysisLiveSource {
  const storage::StorageAccess* storage = nullptr;  // presence probes
  std::optional<storage::ResolvedSource> source;
  storage::SourceMountCleanup* mounts_to_restore = nullptr;
};

TestDiskPassRequest build_testdisk_pass_request(const std::string& source, const std::string& pass_directory,
                                                const engines::TestDiskPlan& plan, bool physical_device,
                                                const std::vector<std::string>& live_mount_roots);

// `second_pass` is analyze, or search for a thorough analysis.
Result<engines::TestDiskRunResult, std::string> run_testdisk_analysis(
    const shell::ApplicationHandle& app, const std::string& job_id, const std::string& source_path,
    const std::string& executable, const std::string& analysis_directory, const AnalysisDestination& destination,
    const engines::TestDiskPlan& second_pass, bool physical_device, const std::vector<std::string>& live_mount_roots,
    const AnalysisLiveSource& live, const jobs::CancelFlag& cancel);

// The pass folder (the request's job directory) is created new inside the
// analysis folder of `destination`.
Result<engines::TestDiskRunResult, std::string> run_testdisk_pass(const shell::ApplicationHandle& app,
                                                                  const std::string& job_id,
                                                                  const std::string& executable,
                                                                  const TestDiskPassRequest& request,
                                                                  const AnalysisDestination& destination,
                                                                  const AnalysisLiveSource& live,
                                                                  const jobs::CancelFlag& cancel);

// The first pass's candidates, then the second's (without partition
// numbers) that are new: neither the same id nor the same known file system
// (start sector, filesystem and label) as one of the first pass.
engines::TestDiskRunResult merge_testdisk_results(engines::TestDiskRunResult first, engines::TestDiskRunResult second);

// Every occurrence of the device path, as written and then with each
// backslash turned into "/", becomes "[physical device]"; without a device
// path the text is copied.
std::string redact_device_path(std::string_view text, const std::optional<std::string>& device_path);
std::string redact_testdisk_error(const engines::TestDiskError& error, const std::optional<std::string>& device_path);
engines::TestDiskRunResult redact_run_diagnostics(engines::TestDiskRunResult result,
                                                  const std::optional<std::string>& device_path);

// Whether a watched source is watched at all: removable, or not marked internal.
bool is_watched_source(const storage::ResolvedSource& source);
// After a run, before remounting: a watched source that probes changed or
// gone must not have its stale mounts restored.
void forget_mounts_to_restore(const storage::StorageAccess& storage, const std::optional<storage::ResolvedSource>& source,
                              storage::SourceMountCleanup* mounts_to_restore);

}  // namespace holven::analysis
