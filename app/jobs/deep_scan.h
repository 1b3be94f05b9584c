// run_deep_scan: carving a disk image with PhotoRec into a new private
// output directory inside the recovery destination, every finished file
// recorded as a result while the engine still runs.
//
// Invariants:
//   - The engine is launched from, and driven by, the calling thread (the
//     scan worker's): the kernel ends it if that thread goes.
//   - Nothing is carved into a directory that is not bound to the job: the
//     output directory is created new, verified and bound in the catalog
//     before the engine starts; one created but never bound is removed
//     again while still empty, so a resume can plan the same path.
//   - The destination directory and the output are re-verified on every
//     pass and after every drained batch; their volume, the free space and
//     the source image every 3 s. A changed destination or image stops the
//     engine and fails the run; results stored until then stay. A full
//     check whose storage inventory only ran out of time is not a change:
//     the run goes on, and the closing check is made again (up to three
//     times) before the carved files are listed, with a warning naming the
//     time-out when it never answered.
//   - A run that returns its results has made what the engine wrote durable
//     first: the output tree and its name (syncfs where that reaches the
//     disk, an fsync of every file and folder on a FUSE drive). A flush that
//     fails fails the run in kCarvedFilesNotFlushed's words; no result of it
//     is listed.
//   - Nothing the run starts is below the application's priority.
//   - The source's device paths never reach a message or an event.
//
// States of one run:
//
//   prepare --launch--> watching --engine ended--------> finishing --+
//                          |  \--cancel / low space / full--> stopping --+--> flushed --> common end
//                          \--failed check--> engine killed, run failed
//
// One thread; the catalog lock is taken briefly per batch of results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/jobs/deep_scan_plan.h"
#include "app/records/command_error.h"
#include "app/records/events.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/operation_registry.h"
#include "base/result.h"
#include "src/engines/photorec/photorec_error.h"
#include "src/engines/photorec/photorec_process.h"

namespace holven::jobs {

inline constexpr std::string_view kImageChangedWhileCarving =
    "The disk image changed while PhotoRec was scanning it. Check the disk that holds it, then scan again.";
// What PhotoRec wrote could not be made durable; the system's words follow.
inline constexpr std::string_view kCarvedFilesNotFlushed =
    "The files PhotoRec recovered could not be written to the destination drive's disk, so they may not survive the "
    "drive being pulled or a power cut. Check the drive, then scan again: ";
inline constexpr std::string_view kDestinationFullWhileCarving =
    "The recovery destination ran out of space while PhotoRec was writing a recovered file. Free some space or "
    "choose another destination, then scan again";
// The closing check of the destination ran out of time each time it was
// made; the cause follows.
inline constexpr std::string_view kDestinationCheckTimedOut =
    "The last check of the recovery destination timed out, so the recovered files are listed because their folder, "
    "its volume and the output directory still match: ";

Result<ScanOutcome, records::CommandError> run_deep_scan(const shell::ApplicationHandle& app, const std::string& job_id,
                                                         const DeepScanPlan& plan, const CancelFlag& cancel,
                                                         const shell::AppState& state);

// Every written form of the source's device paths replaced by "[physical device]".
std::string redact_source_device_paths(std::string_view message, const DeepScanPlan& plan);

std::string photorec_error_text(const engines::PhotoRecError& error, const DeepScanPlan& plan);
std::string photorec_stream_error_text(const engines::PhotoRecDrainError<std::string>& error, const DeepScanPlan& plan);
// What of an engine run a person should know, in their words: files it was
// still writing when the scan stopped it (listed, marked damaged), parts of
// the source it could not read, files it could not write. The rest of its
// lines (its settings, the signatures it loaded, one line per carved file)
// stay in its log in the scan's folder.
inline constexpr std::string_view kCutShortFile =
    "1 file was still being written when the scan stopped; it is listed, marked damaged";
inline constexpr std::string_view kCutShortFiles =
    " files were still being written when the scan stopped; they are listed, marked damaged";
inline constexpr std::string_view kSourceReadErrors =
    "Parts of the source could not be read, so files that lay there may be missing or incomplete";
inline constexpr std::string_view kFilesNotWritten =
    "PhotoRec could not write some of the files it found to the destination, so they may be missing or incomplete";
std::vector<std::string> engine_warnings(const engines::PhotoRecRunOutcome& summary);

// A run that stopped before the end of the source (the engine failed, or the
// run stopped it, `stopped_because` saying why) keeps its results and says
// so in its first warning, which ends with kPartialResultsRemain; the
// engine_warnings of any run not cancelled follow.
ScanOutcome photorec_exit_message(const std::string& source_path, std::uint64_t bytes_examined,
                                  const engines::PhotoRecRunOutcome& summary,
                                  const std::optional<std::string>& stopped_because = std::nullopt);

// One progress report of the carving: the event's figures and the bytes
// carved so far (without the imaging's share).
struct DeepScanProgress {
  records::ScanProgress progress;
  std::uint64_t processed = 0;
};
// `time_left` is the run's own estimate (CarvingTimeLeft), never the engine's.
DeepScanProgress deep_scan_progress(const DeepScanPlan& plan, const engines::PhotoRecProgress& snapshot,
                                    std::optional<std::uint64_t> time_left);

// The pass number the engine's status line names ("Pass 1 - Reading sector
// ..."), or none.
std::optional<std::uint32_t> carving_pass(std::string_view status_line);

// The carving's time left, from its own pace over every pass so far. The
// engine's estimate is no use for this: it covers only the pass it runs and
// divides the time since the run began by that pass's share alone, so at a
// pass change it jumps many times over and then falls faster than the clock.
//
// Work is counted in percent of one pass over the source: the passes that
// ended (each at the last percent seen) plus the running one. The pace is
// that work over the time since launch; the time left is what is left of
// the running pass and one whole pass for each pass still to come. The
// engine's request fixes how many passes it makes (pass 0, its search for
// the block size, is cut short once it knows, so the figure falls then).
// At a pass change the work done and the time both carry on, so the figure
// does not jump. Nothing is said until the carving has run a few seconds
// and done some work.
class CarvingTimeLeft {
 public:
  CarvingTimeLeft(std::uint64_t launched_ms, std::uint32_t passes) : launched_ms_(launched_ms), passes_(passes) {}
  std::optional<std::uint64_t> update(const engines::PhotoRecProgress& snapshot, std::uint64_t now_ms);

 private:
  std::uint64_t launched_ms_;
  std::uint32_t passes_;
  std::optional<std::uint32_t> pass_;  // the number the engine gave the running pass
  std::uint32_t index_ = 0;            // passes that ended
  double finished_ = 0;  // percent points of the passes that ended
  double percent_ = 0;   // the running pass's last percent
  bool seen_ = false;
};
inline constexpr std::uint64_t kTimeLeftAfterMs = 3000;

}  // namespace holven::jobs
