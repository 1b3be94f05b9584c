/*
 * Runs one child program for a test, gathers its output through a pipe and turns its end into a
 * single number. The constructor leaves either pid_ or error_ set, and the later calls depend on
 * which. Reading goes from read_all through read_line to read_line_from, which share buffer_ and
 * eof_ so that bytes read ahead survive between calls. wait and stop both store the result in
 * status_, after which the pid is neither signalled nor waited for again. run_program drains the
 * output before it waits, since a child facing a full pipe would block and not exit.
 */
#include "tests/support/test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

#include "tests/support/patience.h"

namespace holven::testing {
namespace {

// A child ended by SIGTERM (15) gives 128 + 15 = 143, as shells report it.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TestProcess::TestProcess(ProcessSpec spec) {
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's original descriptors out of the child; the copies dup2 makes on
  // stdout and stderr do not carry the flag.
  if ((spec.capture_stdout || spec.capture_stderr) && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.capture_stdout) ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (spec.capture_stderr) ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // dup2 onto itself clears close-on-exec for the descriptors a child must keep.
  for (int fd : spec.inherit_fds) {
    int copy = ::fcntl(fd, F_GETFD);
    if (copy >= 0) ::fcntl(fd, F_SETFD, copy & ~FD_CLOEXEC);
  }
  if (spec.directory) ::posix_spawn_file_actions_addchdir_np(&actions, spec.directory->c_str());
  std::vector<char*> argv;
  // These pointers reach into the strings of `spec`, taken by value, so they stay valid and
  // writable until the spawn returns.
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.environment) {
    for (auto& e : *spec.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, hence strerror(e) below and not errno.
  int e = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), spec.environment ? envp.data() : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  for (int fd : spec.inherit_fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  // The parent must drop its write end, or the reader would not see end of file after the child
  // exits.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (e != 0) {
    error_ = "cannot start " + spec.argv[0] + ": " + std::strerror(e);
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  out_ = pipe_fds[0];
}

TestProcess::~TestProcess() {
  stop();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> read_line_from(int fd, std::string& buffer, bool& eof, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    auto newline = buffer.find('\n');
    // Buffered lines come first, even after end of file or with no time left. With "a\nbc"
    // buffered this returns "a" and keeps "bc".
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    if (eof || fd < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof = true;
    }
  }
}

std::optional<std::string> TestProcess::read_line(std::chrono::milliseconds guard) {
  return read_line_from(out_, buffer_, eof_, guard);
}

std::string TestProcess::read_all(std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  std::string all;
  while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             end - std::chrono::steady_clock::now()))) {
    all += *line + "\n";
  }
  // A last line without a newline, or one cut off by the guard, is still in the buffer.
  all += buffer_;
  buffer_.clear();
  return all;
}

std::optional<int> TestProcess::wait(std::chrono::milliseconds guard) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    int status = 0;
    // Asked before the deadline is checked, so a zero guard still polls once.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status_code(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TestProcess::signal(int sig) const {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void TestProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (wait(grace)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status_code(status);
}

std::pair<int, std::string> run_program(const std::vector<std::string>& argv,
                                        const std::optional<std::vector<std::string>>& environment,
                                        std::chrono::milliseconds guard) {
  guard = patient(guard);  // a program started on a loaded machine may take ten times as long
  TestProcess child(ProcessSpec{argv, environment, true, false, {}, std::nullopt});
  if (!child.ok()) return {-1, child.error()};
  std::string out = child.read_all(guard);
  // The guard applies afresh here, so reading and waiting may each take its full length.
  auto status = child.wait(guard);
  if (!status) {
    child.stop();
    return {-1, out + "(timed out)"};
  }
  return {*status, out};
}

}  // namespace holven::testing
