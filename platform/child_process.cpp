/*
 * Opens close-on-exec pipes, waits for a child by pid or by pidfd, and builds the pointer array
 * exec takes. The functions share no state. Failures come back as an errno or an IoError, except
 * in reap, which reports nothing.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace holven::platform {

int make_pipe(Pipe& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  out.read_end = Fd(fds[0]);
  out.write_end = Fd(fds[1]);
  return 0;
}

void reap(pid_t pid) {
  int status = 0;
  // Any error but EINTR ends the loop, so a pid already reaped (ECHILD) cannot spin here.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<bool, IoError> wait_pidfd_readable(int pidfd, std::uint32_t timeout_ms, std::string_view what) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd pfd{pidfd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll block forever; zero still checks once for an exit.
    if (left < 0) left = 0;
    int ready = ::poll(&pfd, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) {
      // A longer wait is polled in slices: 3000000000 ms first waits 2147483647, then goes round
      // for the rest.
      if (left <= INT_MAX) return false;
      continue;
    }
    // An interrupted wait resumes with what is left of the time.
    if (errno != EINTR) return Err(IoError::from_errno(errno, what));
  }
}

std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  // exec never writes through these; the cast only meets its signature.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace holven::platform
