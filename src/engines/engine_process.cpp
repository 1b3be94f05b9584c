/*
 * Starts an engine as a contained child and follows it to its exit, turning each platform failure
 * into an EngineFailure. wait, poll, poll_for and cancel ask in the same order: the cached code,
 * then whether a child is still held, then the process itself. Whichever of them learns the code
 * stores it in exit_code_, where the others find it.
 */
#include "src/engines/engine_process.h"

namespace holven::engines {

// The record keeps the address of `texts`, not a copy, so the set must outlive the record, as the
// two constexpr sets do.
Result<EngineProcess, EngineFailure> EngineProcess::launch(platform::Env& env, EngineCommand command,
                                                           const std::string& stdout_path,
                                                           const std::string& stderr_path, const EngineTexts& texts) {
  auto child = platform::ContainedProcess::launch(env, command, stdout_path, stderr_path);
  if (child.ok()) return EngineProcess(std::move(child).value(), std::move(command), texts);
  platform::LaunchError error = std::move(child).error();
  switch (error.step) {
    case platform::LaunchStep::CreateStdout:
      return Err(EngineFailure{EngineStep::CreateStdout, std::string(texts.create_stdout), stdout_path,
                               std::move(error.error)});
    case platform::LaunchStep::CreateStderr:
      return Err(EngineFailure{EngineStep::CreateStderr, std::string(texts.create_stderr), stderr_path,
                               std::move(error.error)});
    case platform::LaunchStep::Contain:
      return Err(EngineFailure{EngineStep::Contain, std::string(texts.contain), command.program,
                               std::move(error.error)});
    // Start leaves the switch so that the return below serves it and the function ends in a value
    // on every path.
    case platform::LaunchStep::Start:
      break;
  }
  return Err(EngineFailure{EngineStep::Launch, std::string(texts.launch), command.program, std::move(error.error)});
}

EngineFailure EngineProcess::io_failure(std::string_view context, platform::IoError error) const {
  return EngineFailure{EngineStep::Io, std::string(context), std::nullopt, std::move(error)};
}

EngineFailure EngineProcess::handle_lost() const {
  return EngineFailure{EngineStep::HandleLost, std::string(texts_->handle_lost), std::nullopt, {}};
}

Result<std::int32_t, EngineFailure> EngineProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (!child_.has_child()) return Err(handle_lost());
  auto code = child_.wait_exit();
  if (!code.ok()) return Err(io_failure(texts_->wait, std::move(code).error()));
  exit_code_ = *code;
  return *exit_code_;
}

Result<void, EngineFailure> EngineProcess::poll(std::string_view context) {
  if (exit_code_) return {};
  if (!child_.has_child()) return Err(handle_lost());
  auto code = child_.check_exit();
  if (!code.ok()) return Err(io_failure(context, std::move(code).error()));
  // An empty optional means the engine is still running. That is success too, so the caller tells
  // the two apart by exit_code().
  if (code->has_value()) exit_code_ = **code;
  return {};
}

Result<void, EngineFailure> EngineProcess::poll_for(std::uint32_t timeout_ms, std::string_view context) {
  if (exit_code_) return {};
  if (!child_.has_child()) return Err(handle_lost());
  auto code = child_.wait_exit_for(timeout_ms);
  if (!code.ok()) return Err(io_failure(context, std::move(code).error()));
  if (code->has_value()) exit_code_ = **code;
  return {};
}

Result<EngineCancelOutcome, EngineFailure> EngineProcess::cancel() {
  // For an engine that ended by itself: code 0 gives Completed, code 3 gives Failed with 3.
  auto finished = [](std::int32_t code) {
    return EngineCancelOutcome{code == 0 ? EngineCancelKind::Completed : EngineCancelKind::Failed, code};
  };
  if (exit_code_) return finished(*exit_code_);
  if (!child_.has_child()) return Err(handle_lost());
  // Asked afresh, because an engine that ended since the last poll would otherwise be reported as
  // Cancelled.
  auto exited = child_.check_exit();
  if (!exited.ok()) return Err(io_failure(texts_->poll_before_cancel, std::move(exited).error()));
  if (exited->has_value()) {
    exit_code_ = **exited;
    return finished(*exit_code_);
  }
  auto terminated = child_.terminate_group();
  if (!terminated.ok()) return Err(io_failure(texts_->cancel_tree, std::move(terminated).error()));
  // The code comes from this wait, not from the termination. If the wait fails, exit_code_ stays
  // empty and a repeated cancel starts again from the check.
  auto code = child_.wait_exit();
  if (!code.ok()) return Err(io_failure(texts_->reap_cancelled, std::move(code).error()));
  exit_code_ = *code;
  return EngineCancelOutcome{EngineCancelKind::Cancelled, *exit_code_};
}

}  // namespace holven::engines
