/*
 * Runs TestDisk twice over one source and folds the two results into one. run_testdisk_analysis
 * checks the destination, locates the executable and sends each pass through run_testdisk_pass,
 * which makes the pass folder, launches the child and hands it to a PassWatch that polls it until
 * it ends. The second pass starts only when the first completed and no cancel is set. The merge
 * depends on that order, since candidates of the first pass win over their duplicates. Both passes
 * share one destination binding, live source and cancel flag, all held by the caller.
 */
#include "app/analysis/testdisk_passes.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/analysis/disconnect_counter.h"
#include "app/records/events.h"
#include "app/storage/classification.h"
#include "src/engines/location/engine_location.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/engines/testdisk/process.h"

namespace holven::analysis {
namespace {

using engines::TestDiskPollState;
using engines::TestDiskRunResult;
using engines::TestDiskRunStatus;

// A source to probe, or nothing when it cannot be probed (a disk without a
// raw path).
std::optional<storage::SourcePresence> probe_presence(const storage::StorageAccess& storage,
                                                      const storage::ResolvedSource& source) {
  if (const storage::ListedVolume* volume = source.volume()) {
    return storage::probe_logical_volume_identity(storage, *volume);
  }
  // A source that is no volume must be a disk: disk() is dereferenced untested. An empty result
  // means "no probe possible", which callers must keep apart from "gone".
  const storage::ListedDisk& disk = *source.disk();
  if (disk.platform.device_path.empty()) return std::nullopt;
  return storage::probe_raw_device_capacity(storage, disk.platform.device_path, disk.capacity_bytes);
}

std::string_view phase_of(const engines::TestDiskPoll& poll) {
  switch (poll.state) {
    case TestDiskPollState::Running: return "analysis";
    case TestDiskPollState::Succeeded: return "complete";
    case TestDiskPollState::Failed: return "failed";
  }
  return "analysis";
}

// Watches one launched pass until it ends; every early return stops TestDisk.
class PassWatch {
 public:
  // Keeps references to everything but the device path, so the caller's objects must outlive the
  // watch, and destination.access.env must not be null.
  PassWatch(const shell::ApplicationHandle& app, const std::string& job_id, const AnalysisDestination& destination,
            const storage::OutputDirectoryBinding& pass_folder, const AnalysisLiveSource& live,
            const jobs::CancelFlag& cancel, std::optional<std::string> device_path)
      : app_(app), job_id_(job_id), destination_(destination), pass_folder_(pass_folder), live_(live),
        cancel_(cancel), device_path_(std::move(device_path)), env_(*destination.access.env) {}

  // Each turn keeps one order: checks, source probe, cancel, poll, pause. A cancel is therefore
  // seen before the poll, and wins when TestDisk exits during the same turn.
  Result<TestDiskRunResult, std::string> run(engines::TestDiskProcess process) {
    const bool watching = live_.storage != nullptr && live_.source && is_watched_source(*live_.source);
    // The first probe is due at once, while the first heavy check waits a full interval, because
    // run_testdisk_pass has just verified the destination after the launch.
    std::uint64_t next_probe = env_.steady_ms();
    std::uint64_t next_check = env_.steady_ms() + kPassCheckIntervalMs;
    DisconnectCounter disconnects;
    for (;;) {
      if (auto checked = light_checks(); !checked.ok()) return stopped(process, std::move(checked).error());
      if (env_.steady_ms() >= next_check) {
        if (auto checked = heavy_checks(); !checked.ok()) return stopped(process, std::move(checked).error());
        // Counted from the end of the check, so slow checks never run back to back: one due at
        // 3000 ms that takes 500 ms puts the next at 6500 ms.
        next_check = env_.steady_ms() + kPassCheckIntervalMs;
      }
      if (watching && env_.steady_ms() >= next_probe) {
        // A source that cannot be probed neither adds to the run of disconnects nor resets it.
        if (auto presence = probe_presence(*live_.storage, *live_.source)) {
          // With probes at about 0, 3 and 6 s, a source missing from the start is reported after
          // some 6 s, so a single bad probe does not end a long pass.
          if (disconnects.record(*presence)) {
            // Cleared before the full checks, whose failure returns early and would otherwise
            // leave stale mounts to be restored. That failure also takes the place of the
            // disconnect message.
            if (live_.mounts_to_restore != nullptr) storage::clear_mounts_to_restore(*live_.mounts_to_restore);
            process.terminate();
            HOLVEN_TRY(full_checks());
            return Err(std::string(kSourceDisconnected));
          }
        }
        next_probe = env_.steady_ms() + kPassCheckIntervalMs;
      }
      if (cancel_ && cancel_->load()) {
        // cancel() consumes the process, so later failures return plainly instead of through
        // stopped(). A cancelled pass comes back as a result, not as an error.
        auto cancelled = std::move(process).cancel();
        if (!cancelled.ok()) return Err(redact_testdisk_error(cancelled.error(), device_path_));
        TestDiskRunResult result = redact_run_diagnostics(std::move(cancelled).value(), device_path_);
        HOLVEN_TRY(full_checks());
        return result;
      }
      auto polled = process.poll();
      if (!polled.ok()) return Err(redact_testdisk_error(polled.error(), device_path_));
      // Sent before the closing checks, so a "complete" phase says only that TestDisk ended well;
      // the pass can still fail. A failed emit does not stop the pass.
      records::FilesystemProgressEvent event{job_id_, std::string(phase_of(*polled)), std::nullopt};
      if (polled->latest_line) event.message = redact_device_path(*polled->latest_line, device_path_);
      (void)shell::emit_ui_event(app_, event);
      if (polled->state != TestDiskPollState::Running) {
        // The first full check runs while the process is still held, so its failure goes through
        // stopped(). Once wait() has consumed the process, the second can return plainly, and it
        // withholds the result if the destination changed in the meantime.
        if (auto checked = full_checks(); !checked.ok()) return stopped(process, std::move(checked).error());
        auto finished = std::move(process).wait();
        if (!finished.ok()) return Err(redact_testdisk_error(finished.error(), device_path_));
        TestDiskRunResult result = redact_run_diagnostics(std::move(finished).value(), device_path_);
        HOLVEN_TRY(full_checks());
        return result;
      }
      // Only an error matters here: whether TestDisk exited or the time ran out, the next turn's
      // poll finds out.
      if (auto paused = process.wait_for_exit(kPassPollIntervalMs); !paused.ok()) {
        return Err(redact_testdisk_error(paused.error(), device_path_));
      }
    }
  }

 private:
  // Only for a process not yet moved into cancel() or wait(). The message that caused the stop is
  // returned unchanged.
  static Result<TestDiskRunResult, std::string> stopped(engines::TestDiskProcess& process, std::string message) {
    process.terminate();
    return Err(std::move(message));
  }

  Result<void, std::string> light_checks() {
    HOLVEN_TRY(storage::verify_destination_directory_and_output(env_, destination_.identity, destination_.output));
    return storage::verify_output_directory(env_, pass_folder_);
  }

  // Adds the volume and the free space to what the light checks compare, which is why it runs on a
  // timer and not on every turn.
  Result<void, std::string> heavy_checks() {
    HOLVEN_TRY(storage::verify_destination_volume_and_outputs(env_, destination_.identity, destination_.output,
                                                              pass_folder_));
    auto space = storage::ensure_destination_free_space(env_, destination_.identity.canonical_path, 0,
                                                        destination_.holder);
    if (!space.ok()) return Err(std::move(space).error());
    return {};
  }

  // Unlike the light and heavy checks, this one also compares the source's medium, and it is kept
  // for the points where a pass ends.
  Result<void, std::string> full_checks() {
    return storage::verify_destination_and_outputs(destination_.access, destination_.identity, destination_.output,
                                                   pass_folder_, destination_.source);
  }

  const shell::ApplicationHandle& app_;
  const std::string& job_id_;
  const AnalysisDestination& destination_;
  const storage::OutputDirectoryBinding& pass_folder_;
  const AnalysisLiveSource& live_;
  const jobs::CancelFlag& cancel_;
  std::optional<std::string> device_path_;
  platform::Env& env_;
};

}  // namespace

TestDiskPassRequest build_testdisk_pass_request(const std::string& source, const std::string& pass_directory,
                                                const engines::TestDiskPlan& plan, bool physical_device,
                                                const std::vector<std::string>& live_mount_roots) {
  TestDiskPassRequest request;
  request.source = source;
  request.job_directory = pass_directory;
  request.source_volume_roots = live_mount_roots;
  request.plan = plan;
  request.raw_device = physical_device;
  return request;
}

Result<TestDiskRunResult, std::string> run_testdisk_pass(const shell::ApplicationHandle& app,
                                                         const std::string& job_id, const std::string& executable,
                                                         const TestDiskPassRequest& request,
                                                         const AnalysisDestination& destination,
                                                         const AnalysisLiveSource& live,
                                                         const jobs::CancelFlag& cancel) {
  // Set only for a raw device. For an image it stays empty, which turns every redaction of this
  // pass into a plain copy.
  std::optional<std::string> device_path;
  if (request.raw_device) device_path = request.source;
  platform::Env& env = *destination.access.env;

  HOLVEN_TRY_ASSIGN(storage::OutputDirectoryBinding pass_folder,
                    storage::create_nested_output_directory(destination.access, destination.identity,
                                                            destination.output, request.job_directory,
                                                            destination.source));
  HOLVEN_TRY(storage::verify_destination_and_outputs(destination.access, destination.identity, destination.output,
                                                     pass_folder, destination.source));
  auto launched = engines::launch_testdisk(env, executable, request);
  if (!launched.ok()) return Err(redact_testdisk_error(launched.error(), device_path));
  engines::TestDiskProcess process = std::move(launched).value();
  // Verified again because the destination may have changed between the last check and the launch.
  // No PassWatch exists yet, so the child is stopped here by hand.
  if (auto checked = storage::verify_destination_and_outputs(destination.access, destination.identity,
                                                             destination.output, pass_folder, destination.source);
      !checked.ok()) {
    process.terminate();
    return Err(std::move(checked).error());
  }
  PassWatch watch(app, job_id, destination, pass_folder, live, cancel, std::move(device_path));
  return watch.run(std::move(process));
}

Result<TestDiskRunResult, std::string> run_testdisk_analysis(
    const shell::ApplicationHandle& app, const std::string& job_id, const std::string& source_path,
    const std::string& executable, const std::string& analysis_directory, const AnalysisDestination& destination,
    const engines::TestDiskPlan& second_pass, bool physical_device, const std::vector<std::string>& live_mount_roots,
    const AnalysisLiveSource& live, const jobs::CancelFlag& cancel) {
  platform::Env& env = *destination.access.env;
  HOLVEN_TRY(storage::verify_destination_and_output(destination.access, destination.identity, destination.output,
                                                    destination.source));
  // The pass folders are built from analysis_directory, but the checks follow destination.output.
  // If the two named different folders, TestDisk would write in one while the other was being
  // watched.
  if (!storage::same_path(analysis_directory, destination.output.canonical_path)) {
    return Err(std::string("The filesystem analysis directory changed location"));
  }
  engines::EngineLocateOptions locate;
  locate.explicit_path = executable;
  // Located once, so both passes run the same executable path.
  auto located = engines::locate_testdisk_executable(env, locate);
  if (!located.ok()) return Err(located.error().text());

  auto pass_directory = [&](std::string_view name) { return platform::join_path(analysis_directory, std::string(name)); };
  HOLVEN_TRY_ASSIGN(TestDiskRunResult first,
                    run_testdisk_pass(app, job_id, *located,
                                      build_testdisk_pass_request(source_path, pass_directory(kPartitionListPassFolder),
                                                                  engines::TestDiskPlan::partition_list(),
                                                                  physical_device, live_mount_roots),
                                      destination, live, cancel));
  if (first.status != TestDiskRunStatus::Completed) return first;
  // Catches a cancel set after the watch last read the flag. The exit code belongs to a completed
  // run and would contradict the cancelled status, so it is dropped; the candidates found so far
  // stay.
  if (cancel && cancel->load()) {
    first.status = TestDiskRunStatus::Cancelled;
    first.exit_code.reset();
    return first;
  }
  HOLVEN_TRY_ASSIGN(TestDiskRunResult second,
                    run_testdisk_pass(app, job_id, *located,
                                      build_testdisk_pass_request(source_path, pass_directory(kAnalysisPassFolder),
                                                                  second_pass, physical_device, live_mount_roots),
                                      destination, live, cancel));
  return merge_testdisk_results(std::move(first), std::move(second));
}

namespace {

// The same file system seen by both passes: the second pass reads its size
// from the file system, the partition list from the table (on an
// unpartitioned image, the whole image), so the two may disagree on its end
// (a card of 64 MiB and three sectors) but never on its start, kind or label.
bool same_file_system(const engines::TestDiskPartitionCandidate& listed,
                      const engines::TestDiskPartitionCandidate& found) {
  // Two unknown kinds are equal without proving anything, so an unknown candidate can be dropped
  // as a duplicate only by its id.
  return found.filesystem != engines::TestDiskFilesystem::Unknown && listed.start_sector == found.start_sector &&
         listed.filesystem == found.filesystem && listed.label == found.label;
}

}  // namespace

TestDiskRunResult merge_testdisk_results(TestDiskRunResult first, TestDiskRunResult second) {
  std::set<std::string> seen;
  std::vector<engines::TestDiskPartitionCandidate> merged;
  merged.reserve(std::min<std::size_t>(first.candidates.size() + second.candidates.size(), 4096));
  auto take = [&](engines::TestDiskPartitionCandidate& candidate) {
    // Past the cap, further candidates are dropped, those of the second pass first: 4000 listed
    // and 200 new ones leave room for 96 of the 200.
    if (merged.size() >= 4096) return;
    if (!seen.insert(candidate.id).second) return;
    merged.push_back(std::move(candidate));
  };
  for (auto& candidate : first.candidates) take(candidate);
  std::multimap<std::uint64_t, std::size_t> listed_at;  // start sector -> first-pass candidate
  // Filled before the second pass is taken, so its candidates are compared by file system with the
  // first pass only; among themselves only the id counts. Indices stay valid while merged grows.
  for (std::size_t i = 0; i < merged.size(); ++i) listed_at.emplace(merged[i].start_sector, i);
  for (auto& candidate : second.candidates) {
    // A number from the second pass must not stand beside the listing's own numbers.
    candidate.index.reset();
    auto [from, to] = listed_at.equal_range(candidate.start_sector);
    // A candidate found at sector 2048 is dropped when one listed there has the same kind and
    // label, even if their ids and ends differ.
    if (std::any_of(from, to, [&](const auto& at) { return same_file_system(merged[at.second], candidate); })) continue;
    take(candidate);
  }
  // The second pass is the base: whatever is not set below, such as the status and the exit code,
  // is its own. The first pass only fills gaps.
  TestDiskRunResult out = std::move(second);
  out.candidates = std::move(merged);
  // Must come before the naming below, which is given the table type; the listing may be the only
  // pass that detected one.
  if (!out.detected_partition_table) out.detected_partition_table = first.detected_partition_table;
  engines::name_unlabelled_gpt_partitions(out.candidates, out.detected_partition_table);
  if (!out.sector_size) out.sector_size = first.sector_size;
  std::vector<std::string> diagnostics = std::move(first.diagnostics);
  diagnostics.insert(diagnostics.end(), std::make_move_iterator(out.diagnostics.begin()),
                     std::make_move_iterator(out.diagnostics.end()));
  out.diagnostics = std::move(diagnostics);
  out.capture_truncated = out.capture_truncated || first.capture_truncated;
  return out;
}

std::string redact_device_path(std::string_view text, const std::optional<std::string>& device_path) {
  if (!device_path) return std::string(text);
  std::string once = storage::redact_device_path(text, *device_path);
  std::string forward = *device_path;
  // Catches text where the path was written with forward slashes. For a path without backslashes,
  // such as /dev/sdb, the second round looks for the same string and finds nothing left.
  std::replace(forward.begin(), forward.end(), '\\', '/');
  return storage::redact_device_path(once, forward);
}

std::string redact_testdisk_error(const engines::TestDiskError& error, const std::optional<std::string>& device_path) {
  return redact_device_path(error.text(), device_path);
}

TestDiskRunResult redact_run_diagnostics(TestDiskRunResult result, const std::optional<std::string>& device_path) {
  for (std::string& line : result.diagnostics) line = redact_device_path(line, device_path);
  return result;
}

bool is_watched_source(const storage::ResolvedSource& source) {
  if (const storage::ListedVolume* volume = source.volume()) {
    // A volume with no internal mark counts as external and is watched. A disk with no mark is
    // not, unless it is removable, because an empty optional does not equal false.
    return volume->page.removable || !volume->page.internal.value_or(false);
  }
  const storage::ListedDisk& disk = *source.disk();
  return disk.removable || disk.internal == std::optional<bool>(false);
}

void forget_mounts_to_restore(const storage::StorageAccess& storage,
                              const std::optional<storage::ResolvedSource>& source,
                              storage::SourceMountCleanup* mounts_to_restore) {
  if (!source || mounts_to_restore == nullptr || !is_watched_source(*source)) return;
  auto presence = probe_presence(storage, *source);
  // One probe decides here, as no later turn could confirm it. A source that cannot be probed
  // gives an empty presence, which compares unequal, so its mounts stay on the list.
  if (presence == storage::SourcePresence::ChangedOrGone) storage::clear_mounts_to_restore(*mounts_to_restore);
}

}  // namespace holven::analysis
