/*
 * Carves a source with PhotoRec into a new output folder bound to the job, and turns the run into
 * a ScanOutcome. run_deep_scan drives it: it polls the engine's progress, drains recovered files
 * into a sink, repeats the destination checks, then finishes or cancels the engine, flushes the
 * folder and stores the sink's batch. The small functions around it shape what a person sees:
 * progress and time left from a snapshot, warnings from the engine's log, error texts with the
 * source's device paths taken out. A changed destination or source image ends in an error, while a
 * cancel or a full drive still lists what was carved.
 */
#include "app/jobs/deep_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "app/jobs/carved_files.h"
#include "app/storage/classification.h"
#include "app/storage/destination_checks.h"
#include "app/storage/output_directories.h"
#include "app/storage/hidden_command.h"
#include "platform/filesystem_flush.h"
#include "src/core/ascii.h"
#include "src/engines/location/engine_location.h"

namespace holven::jobs {
namespace {

using engines::PhotoRecPhase;
using engines::PhotoRecProcess;
using engines::PhotoRecProgress;
using engines::PhotoRecRunOutcome;
using engines::PhotoRecRunStatus;
using records::CommandError;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Measured on the steady clock from the end of the previous periodic check, so a slow check is not
// followed at once by another.
constexpr std::uint64_t kPeriodicCheckMs = 3000;
constexpr std::uint32_t kPauseMs = 200;
// Bounds one drain call, so the output folder is checked again between batches however many files
// are waiting.
constexpr std::uint64_t kDrainBatch = 500;
// Full destination checks after carving that may run out of time before the
// results are listed without one.
constexpr int kClosingCheckAttempts = 3;

// The test subtracts rather than adds, so it cannot wrap itself: with a = kMaxU64 - 1 and b = 2, b
// is greater than 1 and the result is kMaxU64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

std::string_view phase_text(PhotoRecPhase phase) {
  switch (phase) {
    case PhotoRecPhase::Starting: return "Starting PhotoRec";
    case PhotoRecPhase::Recovering: return "Recovering by file signature";
    case PhotoRecPhase::Complete: return "Deep scan complete";
    case PhotoRecPhase::Stopped: return "Deep scan stopped";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new phase is not handled.
  return "Deep scan stopped";
}

// The physical medium of a live source, which no destination may share.
std::optional<storage::SourceMediaBinding> source_medium(const DeepScanPlan& plan) {
  // With no live source there is no medium to keep the destination off, and the checks that take
  // the result get none.
  if (!plan.source) return std::nullopt;
  const std::optional<std::string>* identity = nullptr;
  const std::optional<std::uint64_t>* capacity = nullptr;
  if (const storage::ListedVolume* volume = plan.source->volume()) {
    identity = &volume->media_identity;
    capacity = &volume->media_capacity_bytes;
  } else if (const storage::ListedDisk* disk = plan.source->disk()) {
    identity = &disk->media_identity;
    capacity = &disk->media_capacity_bytes;
  }
  // A binding needs both the identity and the capacity; when either is unknown, none is made
  // rather than half of one.
  if (identity == nullptr || !*identity || !*capacity) return std::nullopt;
  return storage::SourceMediaBinding{**identity, **capacity};
}

// The device paths of the source: its Windows-form paths and its Linux nodes.
std::vector<std::string> source_device_paths(const storage::ResolvedSource& source) {
  if (const storage::ListedVolume* volume = source.volume()) {
    return {volume->volume_device_path, volume->raw_device_path, volume->platform.device_path,
            volume->disk_device_path};
  }
  // A source that is not a volume must be a disk: the pointer is used without a test.
  const storage::ListedDisk& disk = *source.disk();
  return {disk.raw_device_path, disk.platform.device_path};
}

CommandError failure(std::string message) { return records::classify_error_message(std::move(message)); }

// The full destination check, through the storage inventory. One whose
// inventory ran out of time said nothing about the destination: then what
// can be checked without it (the folder, its volume's size, the output
// directory) must still hold, and the time-out text comes back instead of
// a failure. Every other failure is the refusal it always was.
Result<std::optional<std::string>, std::string> check_destination(
    const storage::DestinationAccess& access, const RecoveryDestinationIdentity& destination,
    const storage::OutputDirectoryBinding& output, const std::optional<storage::SourceMediaBinding>& medium) {
  // Gives three answers: an empty value when all checks held, a value with the time-out text when
  // the inventory ran out of time but the narrower checks held, and an error when the destination
  // is refused. Callers must look at the value too, since ok() alone does not mean the full check
  // was made.
  auto checked = storage::verify_destination_and_output(access, destination, output, medium);
  if (checked.ok()) return std::optional<std::string>();
  if (!storage::names_helper_timeout(checked.error())) return Err(std::move(checked).error());
  HOLVEN_TRY(storage::verify_destination_volume_and_output(*access.env, destination, output));
  return std::optional<std::string>(std::move(checked).error());
}

}  // namespace

// Each path is looked for as given, with forward slashes and with backslashes, because a message
// may spell it any of these ways. Longer forms go first: if a disk's /dev/sdb were replaced before
// its volume's /dev/sdb1, the longer path could no longer be found whole and its end could stay in
// the text.
std::string redact_source_device_paths(std::string_view message, const DeepScanPlan& plan) {
  if (!plan.source) return std::string(message);
  std::vector<std::string> forms;
  for (const std::string& path : source_device_paths(*plan.source)) {
    std::string forward = path;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::string backward = path;
    std::replace(backward.begin(), backward.end(), '/', '\\');
    for (const std::string& form : {path, forward, backward}) {
      if (!form.empty()) forms.push_back(form);
    }
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  storage::dedup_sorted_strings(forms);
  std::string out(message);
  for (const std::string& form : forms) out = storage::redact_device_path(out, form);
  return out;
}

std::string photorec_error_text(const engines::PhotoRecError& error, const DeepScanPlan& plan) {
  return redact_source_device_paths(error.text(), plan);
}

// The variant tells the two sides of a drain apart: index 0 is the engine's own failure, index 1
// the text the sink refused a file with. Both are redacted, since either may quote a device path.
std::string photorec_stream_error_text(const engines::PhotoRecDrainError<std::string>& error, const DeepScanPlan& plan) {
  if (const auto* engine = std::get_if<0>(&error)) {
    return redact_source_device_paths("PhotoRec streaming failed: " + engine->text(), plan);
  }
  return redact_source_device_paths("recovered-file sink failed: " + std::get<1>(error), plan);
}

std::vector<std::string> engine_warnings(const PhotoRecRunOutcome& summary) {
  std::vector<std::string> out;
  if (summary.cut_short_files == 1) {
    out.emplace_back(kCutShortFile);
  } else if (summary.cut_short_files > 1) {
    out.push_back(std::to_string(summary.cut_short_files) + std::string(kCutShortFiles));
  }
  // Lines are lowered before the search, so the words given here must be in lower case. A group of
  // words adds one warning however many lines match it.
  auto logged = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(summary.diagnostics.begin(), summary.diagnostics.end(), [&](const std::string& line) {
      const std::string lower = ascii_lower(line);
      return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    });
  };
  if (logged({"read err", "error reading"})) out.emplace_back(kSourceReadErrors);
  if (logged({"can't create file", "error while writing", "couldn't output all data"})) out.emplace_back(kFilesNotWritten);
  return out;
}

// The order of the warnings is kept for the reader: the reason for a failed run, then what the
// engine's log shows. A cancelled run gets neither. stopped_because is used only when the status
// is Failed, so a caller with a reason of its own must set that status first; a failed run without
// an exit code is reported as code 1.
ScanOutcome photorec_exit_message(const std::string& source_path, std::uint64_t bytes_examined,
                                  const PhotoRecRunOutcome& summary, const std::optional<std::string>& stopped_because) {
  ScanOutcome outcome;
  outcome.source_path = source_path;
  if (summary.status == PhotoRecRunStatus::Failed) {
    // Why the scan stopped comes first.
    outcome.warnings.push_back(
        (stopped_because ? std::string(kStoppedEarlyPrefix) + *stopped_because
                         : "PhotoRec stopped with exit code " + std::to_string(summary.exit_code.value_or(1))) +
        std::string(kPartialResultsRemain));
  }
  if (summary.status != PhotoRecRunStatus::Cancelled) {
    std::vector<std::string> more = engine_warnings(summary);
    outcome.warnings.insert(outcome.warnings.end(), more.begin(), more.end());
  }
  outcome.scanned_entries = summary.recovered_files;
  outcome.bytes_examined = bytes_examined;
  outcome.cancelled = summary.status == PhotoRecRunStatus::Cancelled;
  return outcome;
}

// Finds the first whole word "pass" followed by a number, in any case. "Pass 2 - Reading" gives 2;
// "bypass 2" is passed over because a letter stands before the word, and "pass 2nd" because one
// follows the number. A number too large for 32 bits also fails, and the search goes on along the
// line.
std::optional<std::uint32_t> carving_pass(std::string_view line) {
  auto word = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  // Stops where nothing would follow the five characters of "pass ", so a number can still be
  // there to read.
  for (std::size_t at = 0; at + 5 < line.size(); ++at) {
    if (at > 0 && word(line[at - 1])) continue;
    if (ascii_lower(line.substr(at, 5)) != "pass ") continue;
    std::size_t i = at + 5;
    while (i < line.size() && line[i] == ' ') ++i;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data() + i) continue;
    if (end != line.data() + line.size() && word(*end)) continue;
    return value;
  }
  return std::nullopt;
}

// Scales the elapsed time by the percentage points still to come over those done, across all
// passes. With three passes, pass 0 seen to 100 and pass 1 at 50 after 150 s, done is 150 and left
// is 50 + 100, so 150 s remain. Passes are counted from 0. A snapshot outside the Recovering
// phase, or without a percentage, changes no state.
std::optional<std::uint64_t> CarvingTimeLeft::update(const PhotoRecProgress& snapshot, std::uint64_t now_ms) {
  if (snapshot.phase != PhotoRecPhase::Recovering || !snapshot.percent) return std::nullopt;
  double percent = *snapshot.percent;
  if (!(percent >= 0)) percent = 0;  // NaN too
  percent = std::min(percent, 100.0);
  std::optional<std::uint32_t> pass = snapshot.status_line ? carving_pass(*snapshot.status_line) : std::nullopt;
  if (seen_) {
    // Another pass: the engine names it, or (unnamed) its count starts again.
    bool next = pass && pass_ ? *pass != *pass_ : percent + 1 < percent_;
    // Without two names to compare, a fall of more than one point marks a new pass: 99 to 0 does,
    // while 50 to 49.5 is taken as jitter within the same pass.
    if (next) {
      // The ended pass counts as far as it was last seen, not as 100: one last read at 98 adds 98
      // points.
      finished_ += percent_;
      ++index_;
    }
  }
  seen_ = true;
  if (pass) pass_ = pass;
  percent_ = percent;
  double done = finished_ + percent;
  std::uint64_t elapsed = now_ms > launched_ms_ ? now_ms - launched_ms_ : 0;
  // Early readings would give wild estimates, and the lower limit on done also keeps the division
  // below from dividing by zero.
  if (elapsed < kTimeLeftAfterMs || !(done >= 0.5)) return std::nullopt;
  // A named pass is the engine's own count; an unnamed one, the changes seen.
  const std::uint32_t running = pass_ ? *pass_ : index_;
  // The comparison comes before the subtraction because the counts are unsigned: a pass number
  // beyond the expected count would wrap to a huge remainder.
  const double to_come = running + 1 < passes_ ? static_cast<double>(passes_ - running - 1) : 0.0;
  double left = 100 - percent + 100 * to_come;
  double ms = left * static_cast<double>(elapsed) / done;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the estimate is
  // capped a little below that.
  return ms >= 1.8e19 ? kMaxU64 : static_cast<std::uint64_t>(ms);
}

// Keeps two byte counts apart: out.processed is the carving alone, which run_deep_scan later
// reports as examined, while progress.processed_bytes adds the work done before it. Without a
// percentage the carving counts as 0 bytes.
DeepScanProgress deep_scan_progress(const DeepScanPlan& plan, const PhotoRecProgress& snapshot,
                                    std::optional<std::uint64_t> time_left) {
  DeepScanProgress out;
  records::ScanProgress& progress = out.progress;
  progress.phase = std::string(phase_text(snapshot.phase));
  if (snapshot.status_line) progress.current_path = redact_source_device_paths(*snapshot.status_line, plan);
  progress.scanned_entries = snapshot.recovered_files;
  progress.discovered_items = snapshot.recovered_files;
  if (snapshot.percent) {
    double percent = *snapshot.percent;
    if (!(percent >= 0)) percent = 0;  // NaN too
    progress.fraction = static_cast<std::uint8_t>(std::min(percent, 100.0));
    if (plan.acquisition_capacity) {
      double bytes = static_cast<double>(*plan.acquisition_capacity) * percent / 100.0;
      // The first test also catches NaN, and the second is 2^64, the first value that would not
      // fit the integer.
      out.processed = !(bytes > 0) ? 0 : bytes >= 18446744073709551616.0 ? kMaxU64 : static_cast<std::uint64_t>(bytes);
    }
  }
  progress.processed_bytes = saturating_add(plan.progress_base, out.processed);
  progress.total_bytes = plan.progress_total ? plan.progress_total : plan.acquisition_capacity;
  // After imaging, the carving is the second half of the job's bar.
  if (plan.progress_base > 0 && plan.progress_total && *plan.progress_total > 0) {
    // Replaces the carving's own percentage set above. With a base of 1,000, a total of 2,000 and
    // 500 bytes carved, the bar shows 75 rather than 50.
    std::uint64_t done = progress.processed_bytes;
    // A long double holds every u64 exactly, so the product cannot overflow.
    long double share = static_cast<long double>(done) * 100 / static_cast<long double>(*plan.progress_total);
    progress.fraction = static_cast<std::uint8_t>(std::min<long double>(share, 100));
  }
  progress.estimated_remaining_ms = time_left;
  return out;
}

// Failures before the launch return directly; from the launch until process is moved they go
// through stop, which closes the child. Both ends of the scan take the sink, so files written
// since the last drain can still be collected.
Result<ScanOutcome, CommandError> run_deep_scan(const shell::ApplicationHandle& app, const std::string& job_id,
                                                const DeepScanPlan& plan, const CancelFlag& cancel,
                                                const shell::AppState& state) {
  platform::Env& env = app.env();
  const storage::DestinationAccess access = storage::destination_access(shell::storage_access(app));
  const RecoveryDestinationIdentity& destination = plan.destination;
  const std::optional<storage::SourceMediaBinding> medium = source_medium(plan);

  engines::EngineLocateOptions locate;
  locate.explicit_path = plan.photorec_executable;
  auto executable = engines::locate_photorec_executable(env, locate);
  // Located before anything is made on the destination, so a missing engine leaves no output
  // folder behind.
  if (!executable.ok()) return Err(failure(photorec_error_text(executable.error(), plan)));

  // Must come before the creation, which uses the same path. No result is looked at here: a folder
  // that stays is left for the creation to judge.
  if (plan.replace_empty_output) {
    storage::remove_empty_private_directory(env, destination.canonical_path, plan.output_directory);
  }
  auto created = storage::create_private_output_directory(access, destination, plan.output_directory, medium);
  if (!created.ok()) return Err(failure(std::move(created).error()));
  const storage::OutputDirectoryBinding output = std::move(created).value();
  // A lambda, so that a failure at any step comes back to one place that removes the new folder.
  // Binding the folder to the job comes last: a folder that failed a check is not recorded in the
  // catalog.
  auto ready = [&]() -> Result<void, std::string> {
    HOLVEN_TRY(storage::verify_recovery_destination(access, destination, medium));
    HOLVEN_TRY(storage::verify_output_directory(env, output));
    HOLVEN_TRY(storage::verify_destination_directory(env, destination));
    HOLVEN_TRY(storage::ensure_destination_free_space(env, output.canonical_path, 0));
    return bind_deep_scan_output(access, state.catalog, job_id, destination, output);
  }();
  if (!ready.ok()) {
    // Unbound, it would block every resume that plans the same path; only
    // an empty directory goes (never recursively).
    (void)env.remove_directory(output.canonical_path);
    return Err(failure(std::move(ready).error()));
  }

  engines::PhotoRecJobRequest request;
  request.source = plan.scan_path;
  request.output_directory = output.canonical_path;
  for (const PlanMountRoot& root : plan.mount_roots) request.source_volume_roots.push_back(root.path);
  // The file-system metadata families keep the superblock as one damaged
  // file the size of the volume, which fills the destination.
  request.disabled_families = {"ext", "fat"};
  request.partition = engines::PhotoRecPartition::none();
  request.free_space_only = plan.deleted_space_view;
  request.keep_corrupted = true;
  auto launched = engines::launch_photorec(env, *executable, request);
  if (!launched.ok()) return Err(failure(photorec_error_text(launched.error(), plan)));
  PhotoRecProcess process = std::move(launched).value();
  // Starts the clock at the launch and takes the pass count from the same request the engine was
  // given; the two must agree for the estimate to hold.
  CarvingTimeLeft time_left(env.steady_ms(), engines::photorec_pass_count(request));

  // Ends the scan as an error, without reaching the insert of the sink's batch. Usable only while
  // process is still owned here; once it has been moved into the finish or cancel call, failures
  // return directly.
  auto stop = [&](std::string message) {
    process.engine().close_child();
    return Err(failure(std::move(message)));
  };
  // A check that only timed out here is made again before the results are
  // listed; the engine carves meanwhile.
  if (auto checked = check_destination(access, destination, output, medium); !checked.ok()) {
    return stop(std::move(checked).error());
  }

  CarvedFileSink sink{&env, state.catalog, job_id, destination, output, {}, 0, {}};
  std::uint64_t deadline = env.steady_ms() + kPeriodicCheckMs;
  std::uint64_t last_processed = 0;
  // Why this side ended the carving, for a cause other than the user's cancel. It stays empty on a
  // cancel, which is how the two are told apart after the loop.
  std::optional<std::string> held;
  bool stopping = false;
  // The volume and the source image, at most every 3 s.
  auto periodic = [&]() -> Result<void, std::string> {
    HOLVEN_TRY(storage::verify_destination_volume_and_output(env, destination, output));
    if (!engines::photorec_source_unchanged(env, process.prepared())) {
      return Err(std::string(kImageChangedWhileCarving));
    }
    return {};
  };
  // One round checks the folder, reads the progress, drains, checks again, reports and pauses. The
  // snapshot is read before the drain, so once it says the engine has ended, a drain has already
  // run after that end.
  for (;;) {
    if (auto checked = storage::verify_destination_directory_and_output(env, destination, output); !checked.ok()) {
      return stop(std::move(checked).error());
    }
    if (env.steady_ms() >= deadline) {
      if (auto checked = periodic(); !checked.ok()) return stop(std::move(checked).error());
      auto space = storage::ensure_destination_free_space(env, output.canonical_path, 0);
      // Too little space is no reason to lose the scan: it leaves by the cancel path, not by stop,
      // so the files carved so far are still listed.
      if (!space.ok()) {
        held = std::move(space).error();
        stopping = true;
        break;
      }
      deadline = env.steady_ms() + kPeriodicCheckMs;
    }
    if (cancel->load()) {
      stopping = true;
      break;
    }
    auto snapshot = process.read_progress();
    if (!snapshot.ok()) return stop(photorec_error_text(snapshot.error(), plan));
    if (snapshot->destination_full) {
      held = std::string(kDestinationFullWhileCarving);
      stopping = true;
      break;
    }
    for (;;) {
      auto drained = engines::drain_recovered_files(process, kDrainBatch, sink);
      if (!drained.ok()) return stop(photorec_stream_error_text(drained.error(), plan));
      if (auto checked = storage::verify_destination_directory_and_output(env, destination, output); !checked.ok()) {
        return stop(std::move(checked).error());
      }
      // Repeated inside the drain, since a long backlog could otherwise hold off the volume and
      // image checks for as long as it lasts.
      if (env.steady_ms() >= deadline) {
        if (auto checked = periodic(); !checked.ok()) return stop(std::move(checked).error());
        deadline = env.steady_ms() + kPeriodicCheckMs;
      }
      // True means the drain has caught up; false means another batch may be waiting.
      if (*drained) break;
    }
    if (auto checked = storage::verify_destination_directory_and_output(env, destination, output); !checked.ok()) {
      return stop(std::move(checked).error());
    }
    DeepScanProgress shown = deep_scan_progress(plan, *snapshot, time_left.update(*snapshot, env.steady_ms()));
    // Kept for a run that does not complete: this last reading is then what it reports as
    // examined.
    last_processed = shown.processed;
    (void)shell::emit_ui_event(app, records::ScanProgressEvent{job_id, std::move(shown.progress)});
    if (snapshot->phase == PhotoRecPhase::Complete || snapshot->phase == PhotoRecPhase::Stopped) break;
    // The pause ends early when the engine exits.
    if (auto paused = process.engine().poll_for(kPauseMs, "wait for PhotoRec process"); !paused.ok()) {
      return stop(photorec_error_text(engines::PhotoRecError::from_engine_failure(std::move(paused).error()), plan));
    }
  }

  std::optional<PhotoRecRunOutcome> summary;
  if (stopping) {
    auto stopped = engines::cancel_photorec_scan(std::move(process), sink);
    if (!stopped.ok()) return Err(failure(photorec_stream_error_text(stopped.error(), plan)));
    summary = std::move(stopped).value();
  } else {
    // The full checks are made while process is still owned, so a refusal can close the child
    // through stop. A time-out passes here, because the closing checks below ask again.
    if (auto checked = check_destination(access, destination, output, medium); !checked.ok()) {
      return stop(std::move(checked).error());
    }
    if (!engines::photorec_source_unchanged(env, process.prepared())) {
      return stop(std::string(kImageChangedWhileCarving));
    }
    auto finished = engines::finish_photorec_scan(std::move(process), sink);
    if (!finished.ok()) return Err(failure(photorec_stream_error_text(finished.error(), plan)));
    summary = std::move(finished).value();
  }

  for (std::string& line : summary->diagnostics) line = redact_source_device_paths(line, plan);
  // What is carved stays listed unless the destination really changed: a
  // check that keeps running out of time lists it with a warning.
  std::optional<std::string> timed_out;
  // Only a time-out is tried again. Two time-outs and then a pass leave timed_out empty and no
  // warning; three leave the last text for the outcome. A cancel ends the tries early, so the user
  // does not wait for more of them.
  for (int attempt = 1;; ++attempt) {
    auto checked = check_destination(access, destination, output, medium);
    if (!checked.ok()) return Err(failure(std::move(checked).error()));
    timed_out = std::move(checked).value();
    if (!timed_out || attempt >= kClosingCheckAttempts || cancel->load()) break;
  }
  // PhotoRec writes its files without flushing them: they, their folders and
  // the output directory's name are made durable here, before the commit
  // that says the scan is over (syncfs where it reaches the disk, each file
  // and folder on a FUSE drive, where it does not).
  if (auto flushed = platform::flush_tree_to_disk(env, output.canonical_path); !flushed.ok()) {
    return Err(failure(std::string(kCarvedFilesNotFlushed) + platform::os_error_text(flushed.error())));
  }
  // Overrides the status the cancel path returned, so that photorec_exit_message puts the reason
  // first and keeps the engine's warnings instead of treating the run as cancelled by the user.
  if (held) summary->status = PhotoRecRunStatus::Failed;
  if (auto stored = insert_recovery_items(state.catalog, job_id, sink.batch); !stored.ok()) {
    return Err(failure(std::move(stored).error()));
  }
  // A completed run counts the whole capacity, as the last reading may have been taken short of
  // 100 percent. Otherwise the last reading stands, which is 0 when the run ended before one was
  // shown.
  std::uint64_t examined = summary->status == PhotoRecRunStatus::Completed && plan.acquisition_capacity
                               ? *plan.acquisition_capacity
                               : last_processed;
  ScanOutcome outcome = photorec_exit_message(plan.source_path, examined, *summary, held);
  if (timed_out) outcome.warnings.push_back(std::string(kDestinationCheckTimedOut) + *timed_out);
  return outcome;
}

}  // namespace holven::jobs
