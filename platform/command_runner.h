// Short-lived helper programs run hidden, with both output streams captured
// and the whole run bounded by one deadline.
//
// The child is started with posix_spawn (so a failed exec reaches the caller
// as its errno), with standard input on /dev/null (a child that reads its
// input sees end of file at once instead of waiting for ours), in its own
// process group. Both pipes are drained at the same time by two reader
// threads while the caller polls for the exit at least every 50 ms (sooner
// once the child has closed its streams).
//
// At the deadline the whole process group is killed and the call returns; the
// child is reaped at once, or, when it does not die within 100 ms (stuck in
// uninterruptible sleep on a failing disk), by a detached reaper thread, so
// no time-out leaves a zombie and none holds the caller past its deadline.
// Output still arriving after the child's exit (a grandchild holding a pipe)
// is waited for only until the deadline; the reader threads then finish on
// their own when the pipe closes.
//
// Thread safety: each call owns its child; calls may run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace holven::platform {

struct CommandLine {
  std::string program;  // a bare name is searched in PATH
  std::vector<std::string> arguments;
  // The child's argv[0] when not empty (a program run through the
  // descriptor it was judged by, "/proc/self/fd/N", shows its own name).
  std::string shown_name;
};

// The child ran to its end. A child ended by signal n reports 128 + n.
struct CommandExited {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};
// The child could not be started; `os_code` is the errno of the failed step.
struct CommandStartFailed {
  int os_code = 0;
};
// Asking for the child's state failed; the child was killed and reaped.
struct CommandWaitFailed {
  int os_code = 0;
};
// Still running at the deadline; the child's group was killed and reaped.
struct CommandTimedOut {};

using CommandOutcome = std::variant<CommandExited, CommandStartFailed, CommandWaitFailed, CommandTimedOut>;

CommandOutcome run_command(const CommandLine& command, std::chrono::milliseconds deadline);

// The system program `name` from the first of /usr/sbin, /usr/bin, /sbin and
// /bin that holds it as an executable file; none when none does. PATH is not
// searched: whatever a PATH folder holds would run in its place, and each
// miss costs a failed exec per folder.
std::optional<std::string> system_tool(std::string_view name);

}  // namespace holven::platform
