/*
 * Starts a program in its own session and later collects its exit code. spawn_detached prepares
 * file actions and attributes, spawns, then opens a pidfd on the new pid; wait_detached polls and
 * reaps through that pidfd. Once wait_detached has given a code the child is gone, so another call
 * on it ends in an error from waitid.
 */
#include "platform/detached_process.h"

#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace holven::platform {

Result<DetachedChild, IoError> spawn_detached(const std::string& program, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return Err(IoError::from_errno(rc, "posix_spawn_file_actions_init"));
  }
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return Err(IoError::from_errno(rc, "posix_spawnattr_init"));
  }
  // These calls return their error number instead of setting errno. The first failure kept in rc
  // skips the steps after it, the spawn included, so both objects are destroyed once on either
  // outcome.
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so without this empty one the child would start with whatever
  // signals the calling thread had blocked.
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return Err(IoError::from_errno(rc, "posix_spawn " + program));

  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    IoError error = IoError::from_errno(errno, "pidfd_open");
    // Without a pidfd the child cannot be watched: collect it here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(error);
  }
  return DetachedChild{Fd(pidfd), pid};
}

Result<std::optional<std::uint32_t>, IoError> wait_detached(const DetachedChild& child, std::uint32_t timeout_ms) {
  HOLVEN_TRY_ASSIGN(bool exited, wait_pidfd_readable(child.pidfd.get(), timeout_ms, "poll broker process"));
  if (!exited) return std::optional<std::uint32_t>();
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return Err(IoError::from_errno(errno, "waitid broker process"));
  }
  // si_status holds the exit code here but the signal number below: SIGKILL (9) gives 128 + 9 =
  // 137.
  if (info.si_code == CLD_EXITED) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(info.si_status) & 0xffu);
  return std::optional<std::uint32_t>(128u + static_cast<std::uint32_t>(info.si_status));
}

}  // namespace holven::platform
