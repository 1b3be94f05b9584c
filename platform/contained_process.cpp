/*
 * Runs a program in a forked child with its output going to two files, then observes, kills and
 * reaps it. launch() prepares descriptors, arguments and environment in the parent, forks, and
 * reads a close-on-exec pipe: end of file stands for a completed exec, while a ChildFailure record
 * carries the failed step and its errno. The exit checks leave the child unreaped, so its pid
 * stays usable for signals. release() signals first and reaps last; the destructor and move
 * assignment both go through it.
 */
#include "platform/contained_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_process.h"

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace holven::platform {
namespace {

// What the child writes to the error pipe when a step before exec fails.
struct ChildFailure {
  // A LaunchStep as an int; launch() casts it back. Both ends run the same program image, so the
  // raw struct can cross the pipe.
  int step;
  int error;
};

// The inherited environment with each pair set in order.
std::vector<std::string> environment_block(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> block;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) block.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (std::string& existing : block) {
      // The '=' test stops a name from matching a longer one: PATH must not replace PATH_INFO=x.
      // The size test comes first so that the index stays inside the entry.
      if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
          existing[name.size()] == '=') {
        existing = entry;
        replaced = true;
        break;
      }
    }
    // A pair added here is visible to the pairs after it: with A=1 then A=2, the second overwrites
    // the first and A appears once.
    if (!replaced) block.push_back(std::move(entry));
  }
  return block;
}

// Builds the null-terminated array execve takes. The pointers lead into `texts`, so its strings
// must stay alive and unchanged until exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A descriptor moved to 3 or above, so that dup2 onto 0..2 in the child
// always makes a fresh, inheritable copy.
Result<Fd, IoError> above_stdio(Fd fd, std::string_view what) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream would
  // vanish at exec. This happens when the launcher itself runs with one of 0 to 2 closed.
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Err(IoError::from_errno(errno, what));
  return Fd(moved);
}

Result<Fd, IoError> create_capture(Env& env, const std::string& path) {
  OpenOptions options;
  options.access = Access::WriteOnly;
  options.create = true;
  options.truncate = true;
  options.mode = 0644;
  HOLVEN_TRY_ASSIGN(Fd fd, env.open(path, options));
  return above_stdio(std::move(fd), "move capture descriptor");
}

// errno is copied into the record before write() can change it. The record is far smaller than
// PIPE_BUF, so the pipe takes it in one piece. _exit skips the exit handlers and stream buffers
// inherited from the parent.
[[noreturn]] void child_fail(int pipe_fd, LaunchStep step) {
  ChildFailure failure{static_cast<int>(step), errno};
  ssize_t ignored = ::write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from `from` up, except the ones in `keep` (sorted,
// each at least `from`). Async-signal-safe.
bool close_all_but(unsigned from, const int* keep, int keep_count) {
  // Closes the gaps between kept descriptors, then the rest. With from = 3 and keep = {5, 9} it
  // closes 3-4, 6-8 and 10 upwards.
  for (int i = 0; i < keep_count; ++i) {
    const auto kept = static_cast<unsigned>(keep[i]);
    if (kept > from && ::close_range(from, kept - 1, 0) != 0) return false;
    from = kept + 1;
  }
  return ::close_range(from, ~0U, 0) == 0;
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void run_child(pid_t parent, int pipe_fd, int null_fd, int out_fd, int err_fd, int kept_fd,
                            const char* directory, const char* program, char* const* argv, char* const* envp) {
  if (::setpgid(0, 0) != 0) child_fail(pipe_fd, LaunchStep::Contain);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(pipe_fd, LaunchStep::Contain);
  // The launching thread may have ended before the death signal was set.
  if (::getppid() != parent) ::_exit(1);
  // Copies made by dup2 do not carry close-on-exec, so these three survive exec while their
  // sources are closed below.
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    child_fail(pipe_fd, LaunchStep::Start);
  }
  if (::chdir(directory) != 0) child_fail(pipe_fd, LaunchStep::Start);
  // Every descriptor above stderr goes, except the error pipe (close-on-exec)
  // and the one the command keeps (made inheritable).
  int keep[2] = {pipe_fd, kept_fd};
  int keep_count = 1;
  if (kept_fd >= 0) {
    if (::fcntl(kept_fd, F_SETFD, 0) != 0) child_fail(pipe_fd, LaunchStep::Start);
    keep_count = 2;
    // close_all_but() walks upwards; given {9, 5} it would close 3-8 and lose descriptor 5.
    if (kept_fd < pipe_fd) {
      keep[0] = kept_fd;
      keep[1] = pipe_fd;
    }
  }
  if (!close_all_but(3, keep, keep_count)) child_fail(pipe_fd, LaunchStep::Start);
  // The signal mask passes through fork and exec, so signals blocked in the launching thread would
  // stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(pipe_fd, LaunchStep::Start);
  ::execve(program, argv, envp);
  child_fail(pipe_fd, LaunchStep::Start);
}

}  // namespace

Result<ContainedProcess, LaunchError> ContainedProcess::launch(Env& env, const ProcessCommand& command,
                                                               const std::string& stdout_path,
                                                               const std::string& stderr_path) {
  auto out = create_capture(env, stdout_path);
  if (!out.ok()) return Err(LaunchError{LaunchStep::CreateStdout, std::move(out).error()});
  auto err = create_capture(env, stderr_path);
  if (!err.ok()) return Err(LaunchError{LaunchStep::CreateStderr, std::move(err).error()});
  auto start_error = [](std::string_view what) {
    return Err(LaunchError{LaunchStep::Start, IoError::from_errno(errno, what)});
  };
  // The child replaces 0 to 2 with its own streams, so a kept descriptor there would no longer
  // name the caller's file.
  if (command.kept_descriptor && *command.kept_descriptor <= 2) {
    return Err(LaunchError{LaunchStep::Start, IoError::from_errno(EBADF, "keep descriptor for the child")});
  }

  auto null_input = env.open("/dev/null", OpenOptions::read_only());
  if (!null_input.ok()) return Err(LaunchError{LaunchStep::Start, std::move(null_input).error()});
  auto null_fd = above_stdio(std::move(null_input).value(), "move null descriptor");
  if (!null_fd.ok()) return Err(LaunchError{LaunchStep::Start, std::move(null_fd).error()});

  Pipe launch_pipe;
  if (int e = make_pipe(launch_pipe)) {
    return Err(LaunchError{LaunchStep::Start, IoError::from_errno(e, "create launch pipe")});
  }

  // Everything the child needs is built before fork.
  std::vector<char*> argv = argument_vector(command.program, command.arguments);
  // In a child forked from a threaded process the heap lock may be held for good, so nothing may
  // be allocated there. env_texts owns the strings behind envp.
  std::vector<std::string> env_texts = environment_block(command.environment);
  std::vector<char*> envp = pointers(env_texts);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return start_error("fork");
  if (pid == 0) {
    run_child(parent, launch_pipe.write_end.get(), null_fd->get(), out->get(), err->get(),
              command.kept_descriptor.value_or(-1), command.current_directory.c_str(), command.program.c_str(),
              argv.data(), envp.data());
  }
  // The parent's write end must go first: while it is open, the read below could never see end of
  // file.
  launch_pipe.write_end.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(launch_pipe.read_end.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return ContainedProcess(pid);

  // The child failed before exec (or the pipe did): it exits by itself.
  int read_errno = errno;
  // No ContainedProcess owns the pid on this path, so it is reaped here. The read's errno was
  // saved before this call could change it.
  reap(pid);
  if (got != static_cast<ssize_t>(sizeof failure)) {
    return Err(LaunchError{LaunchStep::Start, IoError::from_errno(got < 0 ? read_errno : EIO, "read launch pipe")});
  }
  auto step = static_cast<LaunchStep>(failure.step);
  return Err(LaunchError{step, IoError::from_errno(failure.error, step == LaunchStep::Contain ? "contain" : "exec")});
}

// The source is left with pid -1, so its destructor returns early and the child keeps a single
// owner.
ContainedProcess::ContainedProcess(ContainedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), armed_(std::exchange(other.armed_, false)),
      signalled_(other.signalled_) {}

ContainedProcess& ContainedProcess::operator=(ContainedProcess&& other) noexcept {
  if (this != &other) {
    // A child already held here is ended and reaped before its pid is overwritten, or it would be
    // lost.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    armed_ = std::exchange(other.armed_, false);
    signalled_ = other.signalled_;
  }
  return *this;
}

ContainedProcess::~ContainedProcess() { release(); }

std::int32_t ContainedProcess::code_of(int how, int status) const {
  // Exit status 3 gives 3. SIGKILL gives 1 if we sent one, else 137; SIGTERM gives 143.
  if (how == CLD_EXITED) return status;
  if (status == SIGKILL && signalled_) return 1;
  return static_cast<std::int32_t>(signal_exit_code(status));
}

Result<std::optional<std::int32_t>, IoError> ContainedProcess::check_exit() {
  siginfo_t info;
  // With WNOHANG and no exit yet, waitid succeeds and si_pid stays at the zero set here, which
  // tells that case from an exit.
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Err(IoError::from_errno(errno, "waitid"));
  if (info.si_pid == 0) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(code_of(info.si_code, info.si_status));
}

Result<std::int32_t, IoError> ContainedProcess::wait_exit() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    // WNOWAIT leaves the exit status in place, so later checks return the same code and release()
    // can still reap.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Err(IoError::from_errno(errno, "waitid"));
  return code_of(info.si_code, info.si_status);
}

Result<std::optional<std::int32_t>, IoError> ContainedProcess::wait_exit_for(std::uint32_t timeout_ms) {
  // The leader is unreaped, so its pid cannot have passed to another process. The descriptor is
  // kept for later waits.
  if (!pidfd_.valid()) {
    int fd = ::pidfd_open(pid_, 0);
    if (fd < 0) return Err(IoError::from_errno(errno, "pidfd_open"));
    pidfd_ = Fd(fd);
  }
  HOLVEN_TRY_ASSIGN(bool exited, wait_pidfd_readable(pidfd_.get(), timeout_ms, "poll child process"));
  if (!exited) return std::optional<std::int32_t>();
  return check_exit();
}

Result<void, IoError> ContainedProcess::terminate_group() {
  if (!armed_ || pid_ <= 0) return {};
  armed_ = false;
  signalled_ = true;
  // The leader is unreaped here, so the group id is still ours.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return Err(IoError::from_errno(errno, "kill process group"));
  return {};
}

void ContainedProcess::release() {
  if (pid_ <= 0) return;
  (void)terminate_group();
  // The leader can still be running if an earlier group kill failed after disarming, so it is
  // signalled by its own pid before the reaping.
  auto exited = check_exit();
  if (exited.ok() && !exited->has_value()) {
    signalled_ = true;
    ::kill(pid_, SIGKILL);
  }
  reap(pid_);
  // Once reaped, the pid may be reused, so it is forgotten at once; -1 also makes a repeated
  // release() do nothing.
  pidfd_.reset();
  pid_ = -1;
  armed_ = false;
}

}  // namespace holven::platform
