#include "app/analysis/undelete_run.h"

#include "app/analysis/analysis_workers.h"
#include "app/analysis/record/candidate_rules.h"
#include "app/analysis/record/fingerprint.h"
#include "app/analysis/testdisk_passes.h"
#include "app/analysis/undelete_outcome.h"
#include "app/jobs/cut_undeletes.h"
#include "app/records/command_error.h"
#include "app/records/events.h"
#include "app/storage/destination_checks.h"
#include "platform/filesystem_flush.h"
#include "platform/private_folder.h"
#include "src/engines/location/engine_location.h"
#include "src/engines/testdisk/process.h"
#include "src/engines/testdisk/work_folder.h"
#include "src/json/utf8.h"

#include <cstdio>
#include <functional>

namespace holven::analysis {
namespace {

using engines::TestDiskPollState;
using engines::TestDiskRunResult;
using engines::TestDiskRunStatus;

constexpr std::string_view kOutputMoved = "The TestDisk recovery output changed location";
// How often a pass that is for some files only looks whether they are written.
constexpr std::uint64_t kEnoughCheckIntervalMs = 500;

// Where one run of TestDisk writes: the private output folder on the
// destination, or the second pass's staging folder on the workspace.
struct PassTarget {
  std::string_view capture;  // the folder of the job directory for its log and record
  const RecoveryDestinationIdentity* destination;
  const storage::OutputDirectoryBinding* output;
  // When given, asked about twice a second: true ends the run (cancelled),
  // what it is for being written.
  std::function<bool(platform::Env&, const engines::TestDiskProcess&)> enough;
};

class UndeleteChecks {
 public:
  UndeleteChecks(const UndeleteWorkerContext& context, const storage::DestinationAccess& access,
                 const PassTarget& target)
      : c_(context), access_(access), env_(*access.env), destination_(*target.destination), output_(*target.output) {}

  void bind_capture(storage::OutputDirectoryBinding capture) { capture_ = std::move(capture); }

  // Without the capture folder until it exists.
  Result<void, std::string> full() {
    HOLVEN_TRY(storage::verify_destination_and_outputs(access_, c_.workspace, c_.analysis_directory, c_.job_directory,
                                                       c_.source_media));
    if (capture_) {
      HOLVEN_TRY(storage::verify_destination_and_outputs(access_, c_.workspace, c_.job_directory, *capture_,
                                                         c_.source_media));
    }
    return storage::verify_destination_and_output(access_, destination_, output_, c_.source_media);
  }

  Result<void, std::string> quick() {
    HOLVEN_TRY(quick_pair(c_.analysis_directory, c_.job_directory));
    HOLVEN_TRY(quick_pair(c_.job_directory, *capture_));
    return storage::verify_destination_directory_and_output(env_, destination_, output_);
  }

  Result<void, std::string> volume() {
    HOLVEN_TRY(storage::verify_destination_volume_and_outputs(env_, c_.workspace, c_.analysis_directory,
                                                              c_.job_directory));
    HOLVEN_TRY(storage::verify_destination_volume_and_outputs(env_, c_.workspace, c_.job_directory, *capture_));
    return storage::verify_destination_volume_and_output(env_, destination_, output_);
  }

  bool out_of_space() {
    return !storage::ensure_destination_free_space(env_, output_.canonical_path, 0).ok();
  }

 private:
  Result<void, std::string> quick_pair(const storage::OutputDirectoryBinding& outer,
                                       const storage::OutputDirectoryBinding& inner) {
    HOLVEN_TRY(storage::verify_destination_directory_and_output(env_, c_.workspace, outer));
    HOLVEN_TRY(storage::verify_output_directory(env_, inner));
    return storage::verify_destination_directory_and_output(env_, c_.workspace, outer);
  }

  const UndeleteWorkerContext& c_;
  const storage::DestinationAccess& access_;
  platform::Env& env_;
  const RecoveryDestinationIdentity& destination_;
  const storage::OutputDirectoryBinding& output_;
  std::optional<storage::OutputDirectoryBinding> capture_;
};

Result<UndeleteRunOutcome, std::string> stopped(engines::TestDiskProcess& process, std::string message) {
  process.terminate();
  return Err(std::move(message));
}

std::string capture_folder(const UndeleteWorkerContext& c) {
  return platform::join_path(c.job_directory.canonical_path, std::string(kCaptureFolder));
}

// What the run could not move out of the work folder, tried once more (the
// reserve's room is free by now); what still stays is named, for every run
// that started TestDisk whatever its end.
std::vector<engines::TestDiskStrandedEntry> empty_work_folder_after_run(platform::Env& env,
                                                                        const UndeleteWorkerContext& c) {
  auto left = engines::empty_left_work_folder(env, capture_folder(c));
  if (!left.ok() || !*left) return {};
  return std::move((*left)->stranded);
}

}  // namespace

// TestDisk's files reach the disk before the person is told they are there,
// once they have left the work folder: their file system is synced (and the
// folder fsynced after it where syncfs leaves the disk's cache unflushed:
// FAT, exFAT); on a FUSE drive, whose syncfs writes nothing, each file and
// folder of the output is fsynced, and the folder that holds it.
Result<void, std::string> flush_recovered_files(platform::Env& env, const std::string& output) {
  auto flushed = platform::flush_tree_to_disk(env, output);
  if (!flushed.ok()) return Err("Could not flush the recovered files: " + platform::os_error_text(flushed.error()));
  return {};
}

namespace {

// One run of TestDisk for the undelete into `target`, watched until it ends.
Result<UndeleteRunOutcome, std::string> run_pass(const UndeleteWorkerContext& c, const PassTarget& target) {
  const shell::ApplicationHandle& app = *c.app;
  storage::DestinationAccess access = storage::destination_access(shell::storage_access(app));
  platform::Env& env = *access.env;
  UndeleteChecks checks(c, access, target);

  HOLVEN_TRY(checks.full());
  engines::EngineLocateOptions locate;
  locate.explicit_path = c.testdisk;
  auto located = engines::locate_testdisk_executable(env, locate);
  if (!located.ok()) return Err(located.error().text());
  HOLVEN_TRY_ASSIGN(storage::OutputDirectoryBinding capture,
                    storage::create_nested_output_directory(
                        access, c.workspace, c.job_directory,
                        platform::join_path(c.job_directory.canonical_path, std::string(target.capture)), c.source_media));
  checks.bind_capture(capture);
  HOLVEN_TRY(checks.full());

  engines::TestDiskJobRequest request;
  request.source = c.analysis.fingerprint.canonical_path;
  request.job_directory = capture.canonical_path;
  request.recovery_destination = target.output->canonical_path;
  request.plan = engines::TestDiskPlan::undelete_all(
      engines::TestDiskUndeleteRequest{engines::TestDiskUndeleteFilesystem::Ntfs, c.partition_number});
  if (c.logical_volume) request.partition_table = engines::TestDiskPartitionTable::None;
  auto launched = engines::launch_testdisk(env, *located, request);
  if (!launched.ok()) return Err(launched.error().text());
  engines::TestDiskProcess process = std::move(launched).value();
  if (auto checked = checks.full(); !checked.ok()) return stopped(process, std::move(checked).error());

  auto finish = [&](Result<TestDiskRunResult, engines::TestDiskError> finished,
                    bool out_of_space = false) -> Result<UndeleteRunOutcome, std::string> {
    if (!finished.ok()) return Err(finished.error().text());
    HOLVEN_TRY(checks.full());
    return UndeleteRunOutcome{std::move(finished).value(), out_of_space};
  };
  std::uint64_t next_volume_check = env.steady_ms() + kPassCheckIntervalMs;
  std::uint64_t next_enough_check = env.steady_ms() + kEnoughCheckIntervalMs;
  for (;;) {
    if (auto checked = checks.quick(); !checked.ok()) return stopped(process, std::move(checked).error());
    if (env.steady_ms() >= next_volume_check) {
      if (auto checked = checks.volume(); !checked.ok()) return stopped(process, std::move(checked).error());
      // What it wrote until then is checked and named, in the low-space words.
      if (checks.out_of_space()) return finish(std::move(process).cancel(), true);
      next_volume_check = env.steady_ms() + kPassCheckIntervalMs;
    }
    if (c.cancel && c.cancel->load()) return finish(std::move(process).cancel());
    if (target.enough && env.steady_ms() >= next_enough_check) {
      if (target.enough(env, process)) return finish(std::move(process).cancel());
      next_enough_check = env.steady_ms() + kEnoughCheckIntervalMs;
    }
    auto polled = process.poll();
    if (!polled.ok()) return stopped(process, polled.error().text());
    (void)shell::emit_ui_event(app, records::FilesystemProgressEvent{c.undelete_job_id, "undelete", polled->latest_line});
    if (polled->state != TestDiskPollState::Running) {
      if (auto checked = checks.full(); !checked.ok()) return stopped(process, std::move(checked).error());
      return finish(std::move(process).wait());
    }
    if (auto checked = checks.quick(); !checked.ok()) return stopped(process, std::move(checked).error());
    if (auto paused = process.wait_for_exit(kPassPollIntervalMs); !paused.ok()) {
      return stopped(process, paused.error().text());
    }
  }
}

// The second pass's folders in the undelete's job folder: its log and
// record, and the staging folder it writes in.
constexpr std::string_view kSecondPassCapture = jobs::kUndeleteSecondPassCaptureFolder;
constexpr std::string_view kStagingFolder = jobs::kUndeleteStagingFolder;

std::string staging_folder(const UndeleteWorkerContext& c) {
  return platform::join_path(c.job_directory.canonical_path, std::string(kStagingFolder));
}

// TestDisk once more, into staging on the workspace (in its chain of
// folders, so every name is its own there), stopped once every file it is
// for is written to its length, or the workspace runs low.
Result<StagedFiles, std::string> run_second_pass(const UndeleteWorkerContext& c,
                                                 const std::vector<SecondPassFile>& files) {
  const shell::ApplicationHandle& app = *c.app;
  storage::DestinationAccess access = storage::destination_access(shell::storage_access(app));
  platform::Env& env = *access.env;
  HOLVEN_TRY_ASSIGN(storage::OutputDirectoryBinding staging,
                    storage::create_nested_output_directory(access, c.workspace, c.job_directory, staging_folder(c),
                                                            c.source_media));
  std::vector<SecondPassFile> pending = files;
  PassTarget target{kSecondPassCapture, &c.workspace, &staging,
                    [&pending](platform::Env& e, const engines::TestDiskProcess& process) {
                      const platform::Fd& bottom = process.work_folder().bottom();
                      std::erase_if(pending, [&](const SecondPassFile& f) { return at_listed_length(e, bottom, f); });
                      return pending.empty();
                    }};
  auto ran = run_pass(c, target);
  (void)engines::empty_left_work_folder(
      env, platform::join_path(c.job_directory.canonical_path, std::string(kSecondPassCapture)));
  if (!ran.ok()) return Err(std::move(ran).error());
  if (c.cancel && c.cancel->load()) return Err(std::string("the undelete was cancelled"));
  const std::string capture = platform::join_path(c.job_directory.canonical_path, std::string(kSecondPassCapture));
  return StagedFiles{staging.canonical_path,
                     platform::join_path(capture, std::string(jobs::kUndeletePlacingRecordName))};
}

// Whether the workspace gives TestDisk a chain of folders (a kernel file
// system): on a FUSE drive its names would be cut and made one as well.
bool workspace_names_each_file(platform::Env& env, const UndeleteWorkerContext& c) {
  auto dir = env.open(c.job_directory.canonical_path, platform::OpenOptions{.directory = true});
  if (!dir.ok()) return false;
  auto type = env.filesystem_type(*dir);
  return type.ok() && *type != platform::kFuseFilesystemMagic;
}

}  // namespace

Result<UndeleteRunOutcome, std::string> run_testdisk_undelete(const UndeleteWorkerContext& c) {
  // The bindings were made from these paths; a mismatch means the record was tampered with.
  if (!storage::same_path(c.job_directory.canonical_path, platform::join_path(c.analysis_directory.canonical_path,
                                                                              c.undelete_job_id)) ||
      !storage::same_path(c.output.canonical_path,
                          platform::join_path(c.destination.canonical_path,
                                              std::string(kRecoveryFolderPrefix) + c.undelete_job_id))) {
    return Err(std::string(kOutputMoved));
  }
  return run_pass(c, PassTarget{kCaptureFolder, &c.destination, &c.output, {}});
}

void run_filesystem_undelete_worker(UndeleteWorkerContext context) {
  const shell::ApplicationHandle& app = *context.app;
  platform::Env& env = app.env();
  storage::StorageAccess storage = shell::storage_access(app);
  records::FilesystemRecoveryCompleteEvent event;
  event.job_id = context.undelete_job_id;
  event.analysis_job_id = context.analysis_job_id;
  event.destination = context.output.canonical_path;

  // Earlier undeletes of this analysis that were cut off leave their files
  // where a person can open them before this one starts.
  const std::vector<jobs::CutUndelete> left = jobs::bring_out_cut_undeletes(
      env, context.analysis_directory.canonical_path, jobs::running_undeletes(context.state));
  for (const jobs::CutUndelete& cut : left) std::fprintf(stderr, "Holvenmarsh: %s\n", cut.note().c_str());

  Result<UndeleteRunOutcome, std::string> ran = Err(std::string());
  bool launched = false;
  if (auto same = verify_analysis_source_unchanged(storage, context.analysis.fingerprint); !same.ok()) {
    ran = Err(std::move(same).error());
  } else if (auto valid = validate_partition_candidates(context.analysis.candidates, context.analysis.fingerprint.size);
             !valid.ok()) {
    ran = Err(std::move(valid).error());
  } else {
    launched = true;
    ran = run_testdisk_undelete(context);
  }
  std::vector<engines::TestDiskStrandedEntry> stranded;
  if (launched) stranded = empty_work_folder_after_run(env, context);
  if (!ran.ok()) {
    event.error = records::classify_error_message(std::move(ran).error());
  } else {
    const TestDiskRunResult& run = ran.value().result;
    if (run.recovery_destination) event.destination = *run.recovery_destination;
    event.cancelled = run.status == TestDiskRunStatus::Cancelled && !ran.value().out_of_space;
    if (run.status == TestDiskRunStatus::Failed) {
      event.warnings = run.diagnostics;
      event.error = records::classify_error_message(std::string(kUndeleteFailed));
    } else if (run.status == TestDiskRunStatus::Completed || ran.value().out_of_space) {
      // Files lost on a drive where TestDisk names them from the absolute
      // path are undeleted again into staging on the workspace.
      SecondPass second_pass;
      if (run.names_from && *run.names_from != "." && workspace_names_each_file(env, context)) {
        second_pass = [&context](const std::vector<SecondPassFile>& files) { return run_second_pass(context, files); };
      }
      apply_undelete_check(env, event, run, std::move(stranded), ran.value().out_of_space, std::move(second_pass));
      stranded.clear();
      if (auto removed = platform::remove_tree_of(staging_folder(context), env.effective_user_id()); !removed.ok()) {
        event.warnings.push_back("The undelete's staging folder could not be removed: " +
                                 json::to_valid_utf8(staging_folder(context)));
      }
    }
    // After the files are judged and named: what the person is told is there
    // is on the disk.
    // A flush that fails ends the run as failed, whatever it wrote whole.
    if (auto flushed = flush_recovered_files(env, context.output.canonical_path); !flushed.ok()) {
      event.error = records::classify_error_message(std::move(flushed).error());
      event.incomplete = false;
    }
  }
  // Whatever ended the run, what could not move out of the work folder is named.
  for (const auto& entry : stranded) {
    event.warnings.push_back("Still in the undelete's hidden work folder (" + platform::os_error_text(entry.error) +
                             "): " + json::to_valid_utf8(entry.name));
  }
  (void)shell::emit_ui_event(app, event);
  release_analysis_registration(context.state, context.registry_key, context.cancel);
}

}  // namespace holven::analysis
