// PhotoRecProcess: one running PhotoRec job, from launch to finish or
// cancel, on the one worker thread that launched it. It holds the contained
// engine (engine_process.h), the prepared job, the progress reader's state
// (the replayed screen and where the capture was read up to, the file
// accounting of the result directories) and the result stream.
//
// The worker's loop:
//
//   launch_photorec
//   repeat every 200 ms while the phase is Starting or Recovering:
//       read_progress; drain_recovered_files(500) until exhausted
//   finish_photorec_scan (the engine ended) or cancel_photorec_scan
//
// Progress never blocks on the engine: it checks the exit without waiting,
// reads only what the capture gained since the last call, and walks the
// result directories at most once a whole second while the engine runs
// (every call once it has exited). A capture that shrank is read again from
// its start on a blank screen, with the kept figures forgotten.
//
// Drains hand recovered files to a sink: a callable taking const CarvedFile&
// and returning Result<void, E> for the caller's own E. A failing sink's
// error comes back unchanged as the second alternative of the drain's error;
// the refused file is offered again by the next drain.
//
// finish and cancel consume the record: it is released (the engine's tree
// ended and reaped) whatever they return. An engine stopped while it runs
// leaves the file it was writing cut short, not always the highest-numbered
// one: after a stop a file counts as complete only when the engine's carve
// report (carve_report.h) records it finished; the others go out damaged.
// Without a report, the highest-numbered file goes out damaged. Not after
// the out-of-space prompt, since the engine deleted that file itself. A finished engine that exited 0
// but logged "Syntax error in command line" refused its script and
// recovered nothing: that run is Failed.
//
// Move-only; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"
#include "platform/env.h"
#include "src/engines/engine_process.h"
#include "src/engines/photorec/photorec_error.h"
#include "src/engines/photorec/photorec_job.h"
#include "src/engines/photorec/photorec_results.h"
#include "src/engines/terminal_screen.h"

namespace holven::engines {

enum class PhotoRecPhase : std::uint8_t { Starting = 0, Recovering = 1, Complete = 2, Stopped = 3 };

struct PhotoRecProgress {
  std::optional<std::uint64_t> estimated_remaining_ms;
  std::optional<std::string> status_line;  // at most 512 characters
  std::optional<float> percent;            // 0 to 100
  std::uint64_t recovered_files = 0;
  PhotoRecPhase phase = PhotoRecPhase::Starting;
  // The engine showed its out-of-space prompt (it stays set): it will not go
  // on by itself and must be stopped.
  bool destination_full = false;
};

class PhotoRecProcess {
 public:
  PhotoRecProcess(PhotoRecProcess&&) noexcept = default;
  PhotoRecProcess& operator=(PhotoRecProcess&&) noexcept = default;

  const PhotoRecPreparedJob& prepared() const { return prepared_; }
  const EngineCommand& command() const { return engine_.command(); }
  std::optional<std::int32_t> exit_code() const { return engine_.exit_code(); }
  bool has_child() const { return engine_.has_child(); }

  Result<std::int32_t, PhotoRecError> wait();
  // A non-blocking exit check; failures carry `context`.
  Result<void, PhotoRecError> poll(std::string_view context);
  Result<EngineCancelOutcome, PhotoRecError> cancel();

  Result<PhotoRecProgress, PhotoRecError> read_progress();

  // Whether a progress read has seen the out-of-space prompt.
  bool destination_full_seen() const { return destination_full_; }

  PhotoRecResultStream& results() { return stream_; }
  const PhotoRecResultStream& results() const { return stream_; }
  platform::Env& env() const { return *env_; }
  EngineProcess& engine() { return engine_; }

 private:
  friend Result<PhotoRecProcess, PhotoRecError> launch_photorec(platform::Env&, const std::string&,
                                                                const PhotoRecJobRequest&);
  PhotoRecProcess(platform::Env& env, PhotoRecPreparedJob prepared, EngineProcess engine)
      : env_(&env), prepared_(std::move(prepared)), engine_(std::move(engine)),
        screen_(std::make_unique<TerminalScreen>()) {}

  Result<void, PhotoRecError> account_result_directories();

  platform::Env* env_;
  PhotoRecPreparedJob prepared_;
  EngineProcess engine_;

  // Progress: the figures last found, the screen, and the capture's bytes read.
  std::optional<std::uint64_t> estimated_remaining_ms_;
  std::optional<std::string> status_line_;
  std::optional<float> percent_;
  std::unique_ptr<TerminalScreen> screen_;
  std::uint64_t read_position_ = 0;
  bool destination_full_ = false;

  // Accounting: the newest result directory's count, the next number to
  // look for, the files of the older ones, and when it last ran.
  std::optional<PhotoRecDirectoryCount> current_count_;
  std::uint64_t accounting_next_index_ = 1;
  std::uint64_t closed_files_ = 0;
  std::optional<std::uint64_t> last_accounting_ms_;

  PhotoRecResultStream stream_;
};

// Prepares the job (photorec_job.h), builds its command and starts the
// engine contained, its output captured in the job's two capture files.
Result<PhotoRecProcess, PhotoRecError> launch_photorec(platform::Env& env, const std::string& executable,
                                                       const PhotoRecJobRequest& request);

inline constexpr std::uint64_t kFinalDrainBatch = 1024;

namespace detail {

// The drains over a sink erased to "accepted or not"; nullopt outcomes mean
// the sink refused (its error is with the caller).
Result<StreamStop, PhotoRecError> drain_recovered_files(PhotoRecProcess& process, std::uint64_t limit,
                                                        const CarvedFileOffer& offer);
Result<std::optional<PhotoRecRunOutcome>, PhotoRecError> drain_all_recovered_files(
    PhotoRecProcess& process, PhotoRecRunStatus status, std::optional<std::int32_t> exit_code,
    const CarvedFileOffer& offer);
Result<std::optional<PhotoRecRunOutcome>, PhotoRecError> finish_photorec_scan(PhotoRecProcess process,
                                                                              const CarvedFileOffer& offer);
Result<std::optional<PhotoRecRunOutcome>, PhotoRecError> cancel_photorec_scan(PhotoRecProcess process,
                                                                              const CarvedFileOffer& offer);

template <class Sink>
using SinkError = typename std::invoke_result_t<Sink&, const CarvedFile&>::error_type;

// Runs `body` with an offer that keeps the sink's error in `refused`.
template <class Sink, class Body>
auto through_sink(Sink& sink, Body body) {
  using E = SinkError<Sink>;
  std::optional<E> refused;
  CarvedFileOffer offer = [&](const CarvedFile& file) {
    auto accepted = sink(file);
    if (accepted.ok()) return true;
    refused.emplace(std::move(accepted).error());
    return false;
  };
  auto result = body(offer);
  return std::make_pair(std::move(result), std::move(refused));
}

}  // namespace detail

// A drain's error: the driver's own, or the sink's unchanged.
template <class E>
using PhotoRecDrainError = std::variant<PhotoRecError, E>;

// Hands out up to `limit` ready files (at least 1). True when fewer were
// ready: nothing more to drain for now.
template <class Sink>
Result<bool, PhotoRecDrainError<detail::SinkError<Sink>>> drain_recovered_files(PhotoRecProcess& process,
                                                                                std::uint64_t limit, Sink&& sink) {
  using Error = PhotoRecDrainError<detail::SinkError<Sink>>;
  auto [stop, refused] = detail::through_sink(
      sink, [&](const CarvedFileOffer& offer) { return detail::drain_recovered_files(process, limit, offer); });
  if (!stop.ok()) return Err(Error(std::move(stop).error()));
  if (*stop == StreamStop::SinkRefused) return Err(Error(std::in_place_index<1>, std::move(*refused)));
  return *stop == StreamStop::Exhausted;
}

namespace detail {
template <class Sink>
Result<PhotoRecRunOutcome, PhotoRecDrainError<SinkError<Sink>>> outcome_through_sink(
    std::pair<Result<std::optional<PhotoRecRunOutcome>, PhotoRecError>, std::optional<SinkError<Sink>>> run) {
  using Error = PhotoRecDrainError<SinkError<Sink>>;
  if (!run.first.ok()) return Err(Error(std::move(run.first).error()));
  if (!*run.first) return Err(Error(std::in_place_index<1>, std::move(*run.second)));
  return std::move(**run.first);
}
}  // namespace detail

// Drains everything left, the engine taken as exited, and builds the outcome.
template <class Sink>
Result<PhotoRecRunOutcome, PhotoRecDrainError<detail::SinkError<Sink>>> drain_all_recovered_files(
    PhotoRecProcess& process, PhotoRecRunStatus status, std::optional<std::int32_t> exit_code, Sink&& sink) {
  return detail::outcome_through_sink<Sink>(detail::through_sink(sink, [&](const CarvedFileOffer& offer) {
    return detail::drain_all_recovered_files(process, status, exit_code, offer);
  }));
}

// Waits for the engine, ends what it left behind, drains everything:
// Completed on exit code 0, Failed otherwise or when it refused its script.
template <class Sink>
Result<PhotoRecRunOutcome, PhotoRecDrainError<detail::SinkError<Sink>>> finish_photorec_scan(PhotoRecProcess process,
                                                                                           Sink&& sink) {
  return detail::outcome_through_sink<Sink>(detail::through_sink(sink, [&](const CarvedFileOffer& offer) {
    return detail::finish_photorec_scan(std::move(process), offer);
  }));
}

// Stops the engine (unless it already ended) and drains what it wrote.
template <class Sink>
Result<PhotoRecRunOutcome, PhotoRecDrainError<detail::SinkError<Sink>>> cancel_photorec_scan(PhotoRecProcess process,
                                                                                           Sink&& sink) {
  return detail::outcome_through_sink<Sink>(detail::through_sink(sink, [&](const CarvedFileOffer& offer) {
    return detail::cancel_photorec_scan(std::move(process), offer);
  }));
}

}  // namespace holven::engines
