// EngineFailure: a failed step of the process machinery shared by the two
// engine drivers (engine_process.h), before each driver turns it into its own
// error type (PhotoRecError, TestDiskError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/io_error.h"

namespace holven::engines {

// Which step failed; the driver picks its error form from it.
enum class EngineStep : std::uint8_t {
  CreateStdout, CreateStderr, Launch, Contain,  // launch steps, with a path
  Io,                                           // wait, poll, cancel: no path
  HandleLost,                                   // the child was already closed
};

struct EngineFailure {
  EngineStep step = EngineStep::Io;
  std::string context;              // the step's text (for HandleLost: the message)
  std::optional<std::string> path;  // capture path or program, for launch steps
  platform::IoError source;         // the OS error (none for HandleLost)
};

}  // namespace holven::engines
