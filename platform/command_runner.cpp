#include "platform/command_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/child_process.h"
#include "platform/fd.h"
#include "platform/thread_name.h"

extern char** environ;

namespace holven::platform {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Reads a pipe to its end into a buffer handed over through a promise. The
// thread is detached: after a time-out it may outlive the call, and then
// its buffer is simply dropped.
std::future<std::string> drain(Fd pipe) {
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  std::thread([fd = std::move(pipe), promise = std::move(promise)]() mutable {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of file, or a read error that ends the reading
      }
    }
    fd.reset();
    promise.set_value(std::move(buffer));
  }).detach();
  return future;
}

std::string collect(std::future<std::string>& buffer, std::chrono::steady_clock::time_point deadline) {
  if (buffer.wait_until(deadline) != std::future_status::ready) return {};
  return buffer.get();
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return signal_exit_code(WTERMSIG(status));
  return 1;
}

constexpr auto kReapGrace = std::chrono::milliseconds(100);

// A killed child normally ends at once. One in uninterruptible sleep (a probe
// of a failing disk) ends only when the kernel gives its read up, which can
// take minutes; the caller (the window's thread, for the source listings)
// must not wait for that, so the reap goes to a thread of its own.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + kReapGrace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  try {
    std::thread([pid] {
      name_current_thread("holven-reaper");
      reap(pid);
    }).detach();
  } catch (const std::system_error&) {
    reap(pid);  // no thread to hand it to: wait here rather than leave a zombie
  }
}

}  // namespace

CommandOutcome run_command(const CommandLine& command, std::chrono::milliseconds deadline) {
  Pipe out_pipe;
  Pipe err_pipe;
  if (int e = make_pipe(out_pipe)) return CommandStartFailed{e};
  if (int e = make_pipe(err_pipe)) return CommandStartFailed{e};

  SpawnSetup setup;
  int e = ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&setup.actions_, out_pipe.write_end.get(), STDOUT_FILENO);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&setup.actions_, err_pipe.write_end.get(), STDERR_FILENO);
  // Its own group, so a time-out also ends whatever the child started.
  if (e == 0) e = ::posix_spawnattr_setpgroup(&setup.attributes_, 0);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&setup.attributes_, &default_signals);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&setup.attributes_, &no_signals);
  if (e == 0) {
    e = ::posix_spawnattr_setflags(&setup.attributes_,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (e != 0) return CommandStartFailed{e};

  std::vector<char*> argv =
      argument_vector(command.shown_name.empty() ? command.program : command.shown_name, command.arguments);

  pid_t pid = -1;
  e = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environ);
  if (e != 0) return CommandStartFailed{e};
  // Only the child may hold the write ends, or the readers never see end of file.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + deadline;
  std::future<std::string> out_buffer;
  std::future<std::string> err_buffer;
  try {
    out_buffer = drain(std::move(out_pipe.read_end));
    err_buffer = drain(std::move(err_pipe.read_end));
  } catch (const std::system_error& failure) {
    // No thread to read with (resource exhaustion): the run cannot be captured.
    kill_and_reap(pid);
    return CommandStartFailed{failure.code().value()};
  }

  std::chrono::milliseconds closed_streams_pause(1);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int wait_error = errno;
      kill_and_reap(pid);
      return CommandWaitFailed{wait_error};
    }
    if (r == pid) {
      CommandExited exited;
      exited.exit_code = exit_code_of(status);
      exited.standard_output = collect(out_buffer, end);
      exited.standard_error = collect(err_buffer, end);
      return exited;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill_and_reap(pid);
      return CommandTimedOut{};
    }
    // Between polls, wait on the output: a child that closes its streams has
    // usually just ended, so the next poll follows at once instead of a
    // whole interval later. With both streams closed, poll at a rising pace.
    if (out_buffer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      out_buffer.wait_for(kPollInterval);
    } else if (err_buffer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      err_buffer.wait_for(kPollInterval);
    } else {
      std::this_thread::sleep_for(closed_streams_pause);
      closed_streams_pause = std::min(closed_streams_pause * 2, std::chrono::milliseconds(kPollInterval));
    }
  }
}

std::optional<std::string> system_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kFolders = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view folder : kFolders) {
    std::string path = std::string(folder) + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace holven::platform
