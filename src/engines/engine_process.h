// EngineProcess: the record of one engine run (PhotoRec or TestDisk) as a
// hidden child contained with everything it starts (platform/
// contained_process.h), with the exit-code cache and the three ways of
// finishing it: wait (block until exit), poll (non-blocking check) and
// cancel (end the whole tree). The engine drivers wrap it with their own
// texts (EngineTexts) and turn an EngineFailure into their error type.
//
// Lifecycle: running (job armed, no exit code) -> exited (exit code cached;
// the job may still hold descendants) -> contained (job terminated once, by
// terminate_job or cancel) -> child closed -> dropped. Once cached, the exit
// code answers every later wait, poll and cancel without touching the
// process. Dropping the record ends the tree (job, then the engine itself)
// and reaps the engine; it never fails.
//
// Launch the run on the thread that drives it and keep that thread alive
// until the run ends: the kernel kills the engine when the launching thread
// ends (see contained_process.h).
//
// One thread at a time; move-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/contained_process.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "src/engines/engine_failure.h"

namespace holven::engines {

// The program (canonical path), arguments, working directory and added
// environment of an engine launch.
using EngineCommand = platform::ProcessCommand;

// The fixed texts of one engine's process steps.
struct EngineTexts {
  std::string_view create_stdout;       // "create PhotoRec stdout log"
  std::string_view create_stderr;       // "create PhotoRec stderr log"
  std::string_view launch;              // "launch PhotoRec"
  std::string_view contain;             // "contain PhotoRec process tree"
  std::string_view wait;                // "wait for PhotoRec process"
  std::string_view poll_before_cancel;  // "poll PhotoRec before cancellation"
  std::string_view cancel_tree;         // "cancel PhotoRec process tree"
  std::string_view reap_cancelled;      // "reap cancelled PhotoRec process"
  std::string_view handle_lost;         // "PhotoRec process handle is no longer available"
};

inline constexpr EngineTexts kPhotoRecProcessTexts{
    "create PhotoRec stdout log",        "create PhotoRec stderr log",   "launch PhotoRec",
    "contain PhotoRec process tree",     "wait for PhotoRec process",    "poll PhotoRec before cancellation",
    "cancel PhotoRec process tree",      "reap cancelled PhotoRec process",
    "PhotoRec process handle is no longer available"};

inline constexpr EngineTexts kTestDiskProcessTexts{
    "create TestDisk stdout capture",    "create TestDisk stderr capture", "launch TestDisk",
    "contain TestDisk process tree",     "wait for TestDisk process",      "poll TestDisk before cancellation",
    "cancel TestDisk process tree",      "reap cancelled TestDisk process",
    "TestDisk process handle is no longer available"};

enum class EngineCancelKind : std::uint8_t {
  Completed,  // the engine had already exited with 0
  Failed,     // it had already exited with another code
  Cancelled,  // this call ended it
};

struct EngineCancelOutcome {
  EngineCancelKind kind = EngineCancelKind::Completed;
  std::int32_t exit_code = 0;
  bool operator==(const EngineCancelOutcome&) const = default;
};

class EngineProcess {
 public:
  // Creates both capture files (truncated), then starts `command` contained,
  // standard input the null device, output in the captures. The parent keeps
  // no capture open. On failure nothing runs; the capture files stay.
  static Result<EngineProcess, EngineFailure> launch(platform::Env& env, EngineCommand command,
                                                     const std::string& stdout_path, const std::string& stderr_path,
                                                     const EngineTexts& texts);

  EngineProcess(EngineProcess&&) noexcept = default;
  EngineProcess& operator=(EngineProcess&&) noexcept = default;

  const EngineCommand& command() const { return command_; }
  std::optional<std::int32_t> exit_code() const { return exit_code_; }
  bool has_child() const { return child_.has_child(); }
  bool job_armed() const { return child_.armed(); }

  // The cached exit code, or blocks until the engine exits. Descendants may
  // still run afterwards (terminate_job ends them).
  Result<std::int32_t, EngineFailure> wait();
  // A non-blocking check; an exit is cached in exit_code(). Failures carry
  // the caller's context.
  Result<void, EngineFailure> poll(std::string_view context);
  // poll() that first waits up to `timeout_ms` for the exit, so a watch
  // loop's pause ends as soon as the engine does.
  Result<void, EngineFailure> poll_for(std::uint32_t timeout_ms, std::string_view context);
  // An engine that already exited: Completed or Failed by its code, nothing
  // ended. Otherwise the job is terminated and the engine waited for:
  // Cancelled with its code (1).
  Result<EngineCancelOutcome, EngineFailure> cancel();
  // Ends everything left in the job, once; later calls do nothing. The
  // caller wraps a failure with its own context.
  Result<void, platform::IoError> terminate_job() { return child_.terminate_group(); }
  // Closes the child (ending an armed job first and reaping the engine);
  // afterwards wait, poll and cancel fail with the handle-lost text unless an
  // exit code is cached.
  void close_child() { child_.release(); }

 private:
  EngineProcess(platform::ContainedProcess child, EngineCommand command, const EngineTexts& texts)
      : child_(std::move(child)), command_(std::move(command)), texts_(&texts) {}
  EngineFailure io_failure(std::string_view context, platform::IoError error) const;
  EngineFailure handle_lost() const;

  platform::ContainedProcess child_;
  EngineCommand command_;
  const EngineTexts* texts_;
  std::optional<std::int32_t> exit_code_;
};

}  // namespace holven::engines
