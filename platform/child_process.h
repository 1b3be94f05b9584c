// Small pieces shared by the two ways this system starts a child program:
// ContainedProcess (fork and exec, contained in its own group) and
// run_command (posix_spawn, output captured). Each keeps its own life cycle;
// only these steps are common.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"
#include "platform/io_error.h"

namespace holven::platform {

// Both ends of a pipe, close-on-exec.
struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Opens a pipe into `out`: 0, or the errno of the failure.
int make_pipe(Pipe& out);

// The exit code reported for a child ended by signal n.
constexpr std::uint32_t signal_exit_code(int signal) { return 128u + static_cast<std::uint32_t>(signal); }

// Waits for the child to end and reaps it, riding out interruptions; its
// status is dropped.
void reap(pid_t pid);

// Waits up to `timeout_ms` for the process behind `pidfd` to exit, riding
// out interruptions: true once it has exited (nothing is reaped), false when
// the time ran out. `what` names a failed poll.
Result<bool, IoError> wait_pidfd_readable(int pidfd, std::uint32_t timeout_ms, std::string_view what);

// The program then its arguments, null-terminated, for exec. The pointers
// refer into `program` and `arguments`, which must outlive them.
std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace holven::platform
