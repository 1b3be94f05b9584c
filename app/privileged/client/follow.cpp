/*
 * Runs one broker session from launch to result and reports progress through an emitter the caller
 * supplies. Both public follow functions call follow_run with a callback that turns a status into
 * their own kind of event, so launch, cancellation, polling and exit handling exist only once.
 * Each round of its loop passes on a cancellation, reads the status and waits briefly for the
 * exit; after the exit it reads the result. An error in any of these steps ends the following.
 */
#include "app/privileged/client/follow.h"

#include <array>

#include "app/privileged/client/broker_launch.h"
#include "app/privileged/protocol/frames.h"

namespace holven::client {

using protocol::BrokerJobPhase;

namespace {

// Indexed by the numeric value of the phase with no range check, as is kFilesystemStageWords, so
// both must keep the order and number of the BrokerJobPhase values.
constexpr std::array<std::string_view, 11> kScanPhaseTexts = {
    "Waiting for administrator approval", "Validating the source volume", "Preparing the recovery workspace",
    "Preparing the source volume",        "Creating a safe source image", "Recovering by file signature",
    "Analyzing partitions",               "Recovering deleted files",     "Indexing recovered files",
    "Reconnecting the source volume",     "Finalizing recovery"};
constexpr std::array<std::string_view, 11> kFilesystemStageWords = {
    "authorizing", "validating", "preparing", "preparing-source", "imaging", "scan",
    "analysis",    "undelete",   "indexing",  "remounting",       "complete"};

using StatusEmitter = std::function<void(const protocol::BrokerJobStatus&)>;

Result<protocol::BrokerResultEnvelope, std::string> follow_run(const storage::DestinationAccess& access,
                                                               const BrokerSession& session,
                                                               const jobs::CancelFlag& cancel,
                                                               const StatusEmitter& show) {
  platform::Env& env = *access.env;
  if (auto ok = session.verify_light(env); !ok) return Err(ok.error());
  auto launched = launch_broker(env, session.request_path, session.token_hex);
  if (!launched) return Err(launched.error());
  // Dropped on every way out: a broker still running goes to the reaper.
  BrokerProcess process = std::move(launched.value());
  if (auto ok = session.verify_light(env); !ok) return Err(ok.error());

  bool marker_written = false;
  std::optional<std::string> previous;
  while (true) {
    // cancel may be null, and then the run cannot be cancelled from here. The flag is looked at
    // once per round, so a request to stop can wait for the current exit poll to finish.
    if (!marker_written && cancel && cancel->load()) {
      if (auto ok = request_broker_cancel(access, session); !ok) return Err(ok.error());
      marker_written = true;
    }
    auto status = read_broker_status(env, session);
    if (!status) return Err(status.error());
    if (status.value()) {
      // The encoded frame is the comparison key, so an unchanged status read again in the next
      // round is not shown twice. A status that cannot be encoded gives an empty key: the first is
      // shown, and others directly after it are not.
      auto encoded = protocol::encode_event_frame(*status.value());
      std::string text = encoded ? std::move(encoded.value()) : std::string();
      const auto* event = std::get_if<protocol::BrokerEvent::Status>(&status.value()->event.value);
      if ((!previous || *previous != text) && event != nullptr) show(event->status);
      previous = std::move(text);
    }
    auto exit = poll_broker_exit(process);
    if (!exit) return Err(exit.error());
    if (!exit.value()) continue;
    // The result is tried before the exit code is looked at, so a broker that left a readable
    // result is reported by it even when its code is not zero. Without one, the two approval codes
    // choose their own text, and any other code gives the reason the result could not be read.
    auto result = read_broker_result(access, session);
    if (result) return std::move(result.value());
    if (*exit.value() == kCancelledElevationExitCode) return Err(std::string(kElevationCancelledText));
    if (*exit.value() == kElevationUnavailableExitCode) return Err(std::string(kElevationUnavailableText));
    return Err(result.error());
  }
}

}  // namespace

// The lambda keeps its own copy of app, so the emitter does not depend on the lifetime of the
// reference passed in.
BrokerEventEmitter emitter_for(const shell::ApplicationHandle& app) {
  return [app](std::string_view name, const std::string& payload) { (void)shell::emit_ui_event(app, name, payload); };
}

std::string_view scan_phase_text(BrokerJobPhase phase) { return kScanPhaseTexts[static_cast<std::size_t>(phase)]; }
std::string_view filesystem_stage_word(BrokerJobPhase phase) {
  return kFilesystemStageWords[static_cast<std::size_t>(phase)];
}

records::ScanProgressEvent acquisition_progress_event(const protocol::BrokerJobStatus& status,
                                                      std::uint64_t scan_total_bytes, const std::string& job_id) {
  records::ScanProgressEvent event;
  event.job_id = job_id;
  records::ScanProgress& progress = event.progress;
  progress.phase = std::string(scan_phase_text(status.phase));
  progress.current_path = status.progress.message;
  // Imaging counts as the first half of the scan, so the total is doubled: with 1,000 bytes to
  // image and 500 done, progress is 500 of 2,000, or 25 percent, and a finished image gives 50.
  // From 2^63 on doubling would overflow, so the total stays as it is and the cap at 50 below
  // still keeps to the first half.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  progress.total_bytes = scan_total_bytes >= kHalf ? scan_total_bytes : scan_total_bytes * 2;
  progress.processed_bytes = std::min(status.progress.processed_bytes, scan_total_bytes);
  progress.estimated_remaining_ms = status.progress.estimated_remaining_ms;
  // A total of zero would be a division by zero, so the fraction then keeps its initial value. The
  // multiplication by 100 saturates, because a wrapped product would make the percentage drop.
  if (scan_total_bytes != 0) {
    std::uint64_t scaled =
        progress.processed_bytes > UINT64_MAX / 100 ? UINT64_MAX : progress.processed_bytes * 100;
    std::uint64_t percent = scaled / *progress.total_bytes;
    progress.fraction = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 50));
  }
  return event;
}

records::FilesystemProgressEvent filesystem_progress_event(const protocol::BrokerJobStatus& status,
                                                           const std::string& job_id) {
  return records::FilesystemProgressEvent{job_id, std::string(filesystem_stage_word(status.phase)),
                                          status.progress.message};
}

Result<protocol::BrokerResultEnvelope, std::string> follow_broker_filesystem_run(
    const storage::DestinationAccess& access, const BrokerSession& session, const jobs::CancelFlag& cancel,
    const BrokerEventEmitter& emit, const std::string& job_id) {
  // Capturing by reference is enough here: follow_run calls the callback only while it runs and
  // does not keep it.
  return follow_run(access, session, cancel, [&](const protocol::BrokerJobStatus& status) {
    auto event = filesystem_progress_event(status, job_id);
    emit(records::FilesystemProgressEvent::kName, records::encode_payload(event));
  });
}

Result<protocol::BrokerResultEnvelope, std::string> follow_broker_acquisition_run(
    const storage::DestinationAccess& access, const BrokerSession& session, const jobs::CancelFlag& cancel,
    std::uint64_t scan_total_bytes, const BrokerEventEmitter& emit, const std::string& job_id) {
  return follow_run(access, session, cancel, [&](const protocol::BrokerJobStatus& status) {
    auto event = acquisition_progress_event(status, scan_total_bytes, job_id);
    emit(records::ScanProgressEvent::kName, records::encode_payload(event));
  });
}

}  // namespace holven::client
