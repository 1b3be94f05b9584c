/*
 * Launches the engine, reports its progress and hands out the files it carved. launch_photorec
 * prepares the job and starts the child; read_progress can then be called again and again, with
 * the screen, the read position, the last values seen and the directory counts kept in the
 * PhotoRecProcess between calls. drain_recovered_files hands over files in batches during the run.
 * finish_photorec_scan and cancel_photorec_scan take the process over, see it ended and drain the
 * rest through drain_all_recovered_files, using the same result stream as the earlier batches.
 */
#include "src/engines/photorec/photorec_process.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <set>

#include "src/core/saturating.h"
#include "src/engines/photorec/carve_report.h"
#include "src/engines/photorec/progress_lines.h"
#include "src/json/utf8.h"

namespace holven::engines {
namespace {

using platform::Env;
using platform::IoErrorKind;

// Least time between two walks over the result directories while the engine runs. Calls to
// read_progress in between reuse the last counts.
constexpr std::uint64_t kAccountingSpacingMs = 1000;

template <class T>
Result<T, PhotoRecError> from_engine(Result<T, EngineFailure> result) {
  // The failure is translated and the value is moved through as it is. The void case has its own
  // branch below because there is no value to move.
  if (!result.ok()) return Err(PhotoRecError::from_engine_failure(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

Result<void, PhotoRecError> add_closed(std::uint64_t& closed, std::uint64_t files) {
  // The room left is computed by subtraction, so the test itself cannot overflow: with closed at
  // kMaxU64 - 2, adding 2 files passes and adding 3 is refused.
  if (files > kMaxU64 - closed) return Err(PhotoRecError::process("recovered-file count overflowed"));
  closed += files;
  return {};
}

// A recount of the newest directory; a count that stopped early never
// lowers what was seen before.
Result<PhotoRecDirectoryCount, PhotoRecError> recount(Env& env, const PhotoRecDirectoryCount& old) {
  HOLVEN_TRY_ASSIGN(PhotoRecDirectoryCount fresh, count_result_directory(env, old.directory));
  // After an earlier count of 55, an incomplete count of 40 gives 55, while a complete count of 40
  // is taken as it is.
  if (!fresh.complete) fresh.files = std::max(fresh.files, old.files);
  return fresh;
}

// The number a carved file's name carries after its marker letter
// ("f0012345.jpg": "12345"), leading zeros dropped; none without digits.
std::optional<std::string_view> carved_file_number(std::string_view name) {
  // The scan starts behind the marker letter. An empty name also leaves end at 1 and returns none
  // before substr is reached.
  std::size_t end = 1;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == 1) return std::nullopt;
  std::string_view digits = name.substr(1, end - 1);
  std::size_t first = digits.find_first_not_of('0');
  // A number made only of zeros becomes "0", so it can still be compared. Otherwise the view
  // points into name and must not outlive it.
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

bool number_below(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger one, and at equal length text order is
  // numeric order: 999 is below 12345 by length, 12344 by text. Nothing is converted, so a long
  // run of digits cannot overflow.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The path of the highest-numbered complete or damaged file in the engine's
// last result directory, when it is a complete one. The engine opens a new
// directory only once the files of the one before are finished, so only the
// last may hold a file it was still writing; which of the earlier ones the
// stream had handed out before the stop must not change the verdict.
Result<std::optional<std::string>, PhotoRecError> last_written_file(Env& env, const PhotoRecPreparedJob& job,
                                                                    std::uint64_t first_index) {
  auto entries = env.list_directory(job.output_directory);
  if (!entries.ok()) {
    return Err(PhotoRecError::io_at("enumerate PhotoRec output directory", job.output_directory,
                                    std::move(entries).error()));
  }
  std::optional<std::uint64_t> last_index;
  std::string last_directory;
  for (const platform::DirEntry& directory : *entries) {
    constexpr std::string_view kPrefix = "recovered.";
    if (!directory.name.starts_with(kPrefix)) continue;
    std::uint64_t index = 0;
    std::string_view digits = std::string_view(directory.name).substr(kPrefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole suffix must be a number that fits: "recovered.12" counts, while "recovered.12a", a
    // bare "recovered." and an index beyond 64 bits are passed over.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
    // Indexes are compared as numbers, so recovered.10 ranks above recovered.9 whatever the order
    // of the listing.
    if (last_index && index <= *last_index) continue;
    last_index = index;
    last_directory = directory.name;
  }
  // Only the last directory is tested against first_index. When it lies below, there is no
  // candidate, and the search does not fall back to an earlier directory.
  if (!last_index || *last_index < first_index) return std::optional<std::string>();
  std::string path = platform::join_path(job.output_directory, last_directory);
  auto files = env.list_directory(path);
  if (!files.ok()) return std::optional<std::string>();  // not a directory, or gone: the drain decides
  std::optional<std::string> best_path;
  std::string best_number;
  CarvedFileMarker best_marker = CarvedFileMarker::Unknown;
  for (const platform::DirEntry& file : *files) {
    CarvedFileMarker marker = carved_file_marker(file.name);
    if (marker != CarvedFileMarker::Complete && marker != CarvedFileMarker::Damaged) continue;
    auto number = carved_file_number(file.name);
    // A name without a number cannot be ranked. Between equal numbers the one listed first stays.
    if (!number || (best_path && !number_below(best_number, *number))) continue;
    best_path = platform::join_path(path, file.name);
    best_number = std::string(*number);
    best_marker = marker;
  }
  // A damaged file takes part in the ranking but is not returned, as it already carries the
  // marker. With a complete file 100 and a damaged file 200 the result is none, not file 100.
  if (best_marker != CarvedFileMarker::Complete) return std::optional<std::string>();
  return best_path;
}

}  // namespace

Result<std::int32_t, PhotoRecError> PhotoRecProcess::wait() { return from_engine(engine_.wait()); }

Result<void, PhotoRecError> PhotoRecProcess::poll(std::string_view context) {
  return from_engine(engine_.poll(context));
}

Result<EngineCancelOutcome, PhotoRecError> PhotoRecProcess::cancel() { return from_engine(engine_.cancel()); }

// Keeps the file count up to date without recounting everything: older directories are added once
// to closed_files_, and only the newest stays in current_count_ to be counted again. If
// recovered.2 was the newest and 3 and 4 have appeared, 2 gets a last count and is closed, 3 is
// counted and closed, and 4 becomes the newest.
Result<void, PhotoRecError> PhotoRecProcess::account_result_directories() {
  Env& env = *env_;
  std::vector<std::string> collected;
  std::uint64_t n = accounting_next_index_;
  for (;;) {
    std::string path = platform::join_path(prepared_.output_directory, "recovered." + std::to_string(n));
    auto info = env.stat_no_follow(path);
    if (!info.ok()) {
      if (info.error().kind == IoErrorKind::NotFound) break;
      return Err(PhotoRecError::io_at("inspect PhotoRec progress directory", path, std::move(info).error()));
    }
    // Something other than a directory is not counted but still uses up its index, so the walk
    // continues behind it.
    if (info->is_directory()) collected.push_back(std::move(path));
    // Tested before the increment, which would wrap to 0 and send the walk through the indexes
    // again.
    if (n == kMaxU64) {
      return Err(PhotoRecError::process("PhotoRec result-directory index exceeded its supported range"));
    }
    ++n;
  }
  accounting_next_index_ = n;
  if (!collected.empty()) {
    if (current_count_) {
      // The engine may have added files since the previous walk, so the old count is refreshed
      // before it is closed for good.
      HOLVEN_TRY_ASSIGN(PhotoRecDirectoryCount old, recount(env, *current_count_));
      HOLVEN_TRY(add_closed(closed_files_, old.files));
      current_count_.reset();
    }
    for (std::size_t i = 0; i + 1 < collected.size(); ++i) {
      HOLVEN_TRY_ASSIGN(PhotoRecDirectoryCount closed, count_result_directory(env, collected[i]));
      HOLVEN_TRY(add_closed(closed_files_, closed.files));
    }
    HOLVEN_TRY_ASSIGN(PhotoRecDirectoryCount newest, count_result_directory(env, collected.back()));
    current_count_ = std::move(newest);
  } else if (current_count_) {
    HOLVEN_TRY_ASSIGN(PhotoRecDirectoryCount again, recount(env, *current_count_));
    current_count_ = std::move(again);
  }
  // Set only at the end, so a walk that returned early with an error does not hold back the next
  // one.
  last_accounting_ms_ = env.steady_ms();
  return {};
}

Result<PhotoRecProgress, PhotoRecError> PhotoRecProcess::read_progress() {
  Env& env = *env_;
  // The exit is looked for before anything is read. A call that reports the end has therefore
  // counted the files and read the capture after the engine stopped.
  if (!engine_.exit_code()) HOLVEN_TRY(poll("poll PhotoRec process"));
  bool exited = engine_.exit_code().has_value();

  // Once the engine has exited the spacing no longer applies, so the final count does not lag
  // behind.
  if (exited || !last_accounting_ms_ || env.steady_ms() - *last_accounting_ms_ >= kAccountingSpacingMs) {
    HOLVEN_TRY(account_result_directories());
  }
  std::uint64_t recovered = closed_files_;
  // Unlike add_closed, which fails on overflow, the sum for display stops at kMaxU64.
  if (current_count_) recovered = current_count_->files > kMaxU64 - recovered ? kMaxU64 : recovered + current_count_->files;

  const std::string& capture = prepared_.stdout_path;
  auto fd = env.open(capture, platform::OpenOptions::read_only());
  if (fd.ok()) {
    auto info = env.stat(*fd);
    if (!info.ok()) return Err(PhotoRecError::io_at("inspect PhotoRec progress log", capture, std::move(info).error()));
    if (info->size < read_position_) {
      // Replaced or cut: start over.
      read_position_ = 0;
      // The old screen was drawn from bytes that are no longer in the capture, so it cannot be
      // continued. destination_full_ is not cleared with the other values.
      screen_ = std::make_unique<TerminalScreen>();
      estimated_remaining_ms_.reset();
      status_line_.reset();
      percent_.reset();
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
      // The offset counts the bytes gathered so far, while read_position_ moves only after the
      // loop. A read that fails halfway therefore skips nothing: the next call starts from the
      // same place.
      auto n = env.read_at(*fd, buffer, sizeof buffer, read_position_ + bytes.size());
      if (!n.ok()) return Err(PhotoRecError::io_at("read PhotoRec progress log", capture, std::move(n).error()));
      if (*n == 0) break;
      bytes.append(buffer, *n);
    }
    read_position_ = bytes.size() > kMaxU64 - read_position_ ? kMaxU64 : read_position_ + bytes.size();
    if (!bytes.empty()) {
      // The capture is terminal output that moves the cursor about, so the bytes are fed to the
      // screen in order and its lines are searched instead of the raw bytes.
      screen_->feed(bytes);
      ProgressLineValues found = search_progress_lines(screen_->lines());
      // A value not found on the screen keeps its last reading, so a screen caught halfway through
      // a redraw does not blank the progress. The full-destination flag is only ever switched on
      // here.
      if (found.status_line) status_line_ = std::move(found.status_line);
      if (found.percent) percent_ = found.percent;
      if (found.estimated_remaining_ms) estimated_remaining_ms_ = found.estimated_remaining_ms;
      if (found.destination_full) destination_full_ = true;
    }
  } else if (fd.error().kind != IoErrorKind::NotFound) {
    // A capture that is missing is tolerated, and the progress then repeats the values of earlier
    // calls. Other open errors are reported.
    return Err(PhotoRecError::io_at("read PhotoRec progress log", capture, std::move(fd).error()));
  }

  PhotoRecProgress progress;
  progress.estimated_remaining_ms = estimated_remaining_ms_;
  progress.status_line = status_line_;
  progress.percent = percent_;
  progress.recovered_files = recovered;
  progress.destination_full = destination_full_;
  if (exited) {
    // This goes by the exit code alone. finish_photorec_scan also reads the log, so a run shown as
    // complete here can still end as failed.
    progress.phase = *engine_.exit_code() == 0 ? PhotoRecPhase::Complete : PhotoRecPhase::Stopped;
  } else {
    progress.phase = status_line_ || recovered != 0 ? PhotoRecPhase::Recovering : PhotoRecPhase::Starting;
  }
  return progress;
}

Result<PhotoRecProcess, PhotoRecError> launch_photorec(Env& env, const std::string& executable,
                                                       const PhotoRecJobRequest& request) {
  HOLVEN_TRY_ASSIGN(PhotoRecPreparedJob prepared, prepare_photorec_job(env, request));
  EngineCommand command = build_photorec_command(prepared, executable);
  auto engine = EngineProcess::launch(env, std::move(command), prepared.stdout_path, prepared.stderr_path,
                                      kPhotoRecProcessTexts);
  if (!engine.ok()) return Err(PhotoRecError::from_engine_failure(std::move(engine).error()));
  // The job is moved only here, after its capture paths have been used for the launch.
  return PhotoRecProcess(env, std::move(prepared), std::move(engine).value());
}

namespace detail {

Result<StreamStop, PhotoRecError> drain_recovered_files(PhotoRecProcess& process, std::uint64_t limit,
                                                        const CarvedFileOffer& offer) {
  if (limit == 0) {
    return Err(PhotoRecError::InvalidRequest{"a recovered-file drain batch must contain at least one record"});
  }
  // Polling first brings exit_code() up to date, which tells the stream below whether the engine
  // has ended.
  HOLVEN_TRY(process.poll("poll PhotoRec before draining recovered files"));
  return process.results().stream(process.env(), process.prepared().output_directory,
                                  process.exit_code().has_value(), limit, offer);
}

Result<std::optional<PhotoRecRunOutcome>, PhotoRecError> drain_all_recovered_files(
    PhotoRecProcess& process, PhotoRecRunStatus status, std::optional<std::int32_t> exit_code,
    const CarvedFileOffer& offer) {
  const PhotoRecPreparedJob& job = process.prepared();
  // Files go out in bounded batches until the stream is exhausted. A refusal by the sink ends the
  // drain with an empty optional, which is neither an outcome nor an error. The stream is told
  // that the engine has ended, so callers must have ended it first.
  for (;;) {
    HOLVEN_TRY_ASSIGN(StreamStop stop,
                      process.results().stream(process.env(), job.output_directory, true, kFinalDrainBatch, offer));
    if (stop == StreamStop::SinkRefused) return std::optional<PhotoRecRunOutcome>();
    if (stop == StreamStop::Exhausted) break;
  }
  PhotoRecRunOutcome outcome;
  // A Linux path is a string of bytes and need not be valid UTF-8, so the outcome gets a converted
  // copy while the job keeps the original.
  outcome.output_directory = json::to_valid_utf8(job.output_directory);
  HOLVEN_TRY_ASSIGN(outcome.diagnostics,
                    collect_photorec_diagnostics(process.env(), job.log_path, job.stdout_path, job.stderr_path));
  outcome.exit_code = exit_code;
  outcome.recovered_files = process.results().delivered_files();
  outcome.recovered_bytes = process.results().delivered_bytes();
  outcome.status = status;
  return std::optional<PhotoRecRunOutcome>(std::move(outcome));
}

Result<std::optional<PhotoRecRunOutcome>, PhotoRecError> finish_photorec_scan(PhotoRecProcess process,
                                                                              const CarvedFileOffer& offer) {
  HOLVEN_TRY_ASSIGN(std::int32_t code, process.wait());
  // The engine itself has exited by now; ending its job as well keeps a leftover child process
  // from writing while the results are drained.
  auto contained = process.engine().terminate_job();
  if (!contained.ok()) return Err(PhotoRecError::io("contain completed PhotoRec process tree", std::move(contained).error()));
  process.engine().close_child();
  PhotoRecRunStatus status = code == 0 ? PhotoRecRunStatus::Completed : PhotoRecRunStatus::Failed;
  if (status == PhotoRecRunStatus::Completed) {
    // An exit code of 0 does not prove that the script was accepted, so the log is searched for a
    // syntax error. For other codes the run has already failed and the log is not needed.
    HOLVEN_TRY_ASSIGN(bool refused_script, photorec_log_reports_syntax_error(process.env(), process.prepared().log_path));
    if (refused_script) status = PhotoRecRunStatus::Failed;
  }
  // A failed run is drained too, so what it had carved still reaches the caller.
  return drain_all_recovered_files(process, status, code, offer);
}

Result<std::optional<PhotoRecRunOutcome>, PhotoRecError> cancel_photorec_scan(PhotoRecProcess process,
                                                                              const CarvedFileOffer& offer) {
  HOLVEN_TRY_ASSIGN(EngineCancelOutcome cancelled, process.cancel());
  process.engine().close_child();
  // The engine may have ended by itself before the cancel took hold, which counts as completed. A
  // kind other than Completed or Cancelled becomes Failed.
  PhotoRecRunStatus status = cancelled.kind == EngineCancelKind::Completed ? PhotoRecRunStatus::Completed
                             : cancelled.kind == EngineCancelKind::Cancelled ? PhotoRecRunStatus::Cancelled
                                                                             : PhotoRecRunStatus::Failed;
  if (status != PhotoRecRunStatus::Cancelled || process.destination_full_seen()) {
    // Ended by itself, or out of space: the engine deleted its unfinished
    // file, so every file left is whole.
    return drain_all_recovered_files(process, status, cancelled.exit_code, offer);
  }
  // Read before the final drain, which moves the stream on.
  std::uint64_t first_index = process.results().next_index();
  const std::string& output = process.prepared().output_directory;
  HOLVEN_TRY_ASSIGN(std::optional<std::set<std::string>> finished,
                    read_finished_files(process.env(), output, first_index));
  std::function<bool(const CarvedFile&)> cut_short;
  if (finished) {
    // The engine's own record decides: a file it had not recorded finished
    // may be cut short, whatever its number.
    cut_short = [&](const CarvedFile& file) {
      // The report names files relative to the output directory, so that path and its slash are
      // cut off: below /data/job, the file /data/job/recovered.3/f0012345.jpg is looked up as
      // recovered.3/f0012345.jpg. The lambda refers to finished and output, which stay alive until
      // the drain below returns.
      return file.marker == CarvedFileMarker::Complete && !finished->contains(file.path.substr(output.size() + 1));
    };
  } else {
    HOLVEN_TRY_ASSIGN(std::optional<std::string> last, last_written_file(process.env(), process.prepared(), first_index));
    // Without a candidate nothing needs marking, and the files go to the caller's offer directly.
    if (!last) return drain_all_recovered_files(process, status, cancelled.exit_code, offer);
    // The path is moved into the lambda because last ends with this block, while cut_short is used
    // after it.
    cut_short = [last = std::move(*last)](const CarvedFile& file) { return file.path == last; };
  }
  std::uint64_t marked = 0;
  CarvedFileOffer marking = [&](const CarvedFile& file) {
    if (!cut_short(file)) return offer(file);
    // The marker is changed on a copy, as the stream hands the file over as const. The file on
    // disk keeps its name.
    CarvedFile damaged = file;
    damaged.marker = CarvedFileMarker::Damaged;
    const bool taken = offer(damaged);
    // A file the sink refused is left out of the count.
    if (taken) ++marked;
    return taken;
  };
  HOLVEN_TRY_ASSIGN(std::optional<PhotoRecRunOutcome> outcome,
                    drain_all_recovered_files(process, status, cancelled.exit_code, marking));
  // The outcome is empty when the sink refused a file, and then there is nothing to carry the
  // count.
  if (outcome) outcome->cut_short_files = marked;
  return outcome;
}

}  // namespace detail
}  // namespace holven::engines
