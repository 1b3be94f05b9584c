// ContainedProcess: a child program run hidden and contained, so that it and
// everything it starts can be ended together (the stand-in for a job object
// with kill-on-close).
//
// Invariants:
//   - The child leads its own process group (setpgid before exec) and has a
//     death signal (PR_SET_PDEATHSIG = SIGKILL), both set before exec: no
//     moment exists in which the program runs outside its group.
//   - The exit is observed with waitid(WNOWAIT): the leader stays unreaped,
//     so its pid and group id cannot be reused while we may still signal the
//     group. The group is signalled at most once ("armed" goes true -> false
//     once), and never after the leader was reaped: release() and the
//     destructor end an armed group before they reap.
//   - A child is always reaped: by release() or by the destructor.
//
// States:
//
//   launched (armed, running) --exit observed--> exited (armed)
//       |                                            |
//       +--terminate_group--> disarmed <-------------+
//       |                        |
//       +--------release() / destroy: group ended if armed, leader killed
//                                if running, reaped--> released
//
// Exit codes: a normal exit gives its status; a child killed by SIGKILL after
// we signalled it (terminate_group, release, destroy) gives 1; any other
// signal n gives 128 + n.
//
// THE DEATH SIGNAL FOLLOWS THE LAUNCHING THREAD, not the process: when the
// thread that called launch() ends, the kernel kills the child at once. Launch
// from the thread that drives the run and keep it alive until the run ends.
//
// One thread uses a ContainedProcess at a time. Move-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/io_error.h"

namespace holven::platform {

// What to run: the program (an absolute path, not searched in PATH), its
// arguments after the program name, the working directory and the variables
// set on top of the inherited environment, in order (a later pair wins).
// `kept_descriptor`, when set, is a descriptor of the launcher (above 2, open
// until launch returns) that the child keeps under the same number, so the
// program can name the file it reads as /proc/self/fd/N; every other
// descriptor above stderr is closed in the child.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::string current_directory;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<int> kept_descriptor;

  bool operator==(const ProcessCommand&) const = default;
};

// The launch step that failed.
enum class LaunchStep : std::uint8_t {
  CreateStdout,  // the stdout capture file could not be created
  CreateStderr,  // the stderr capture file could not be created
  Start,         // anything else before the program ran (chdir, exec, fork)
  Contain,       // the process group or the death signal could not be set
};

struct LaunchError {
  LaunchStep step = LaunchStep::Start;
  IoError error;
};

class ContainedProcess {
 public:
  // Creates (truncating) both capture files, then starts the command with
  // standard input /dev/null and standard output and error in the capture
  // files. On failure nothing runs; capture files already created stay.
  static Result<ContainedProcess, LaunchError> launch(Env& env, const ProcessCommand& command,
                                                      const std::string& stdout_path,
                                                      const std::string& stderr_path);

  ContainedProcess(ContainedProcess&& other) noexcept;
  ContainedProcess& operator=(ContainedProcess&& other) noexcept;
  ContainedProcess(const ContainedProcess&) = delete;
  ContainedProcess& operator=(const ContainedProcess&) = delete;
  ~ContainedProcess();

  // False once release() ran (or after a move).
  bool has_child() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool armed() const { return armed_; }

  // REQUIRES: has_child(). The exit code once the child has exited, nothing
  // while it runs. Never blocks, never reaps.
  Result<std::optional<std::int32_t>, IoError> check_exit();
  // REQUIRES: has_child(). Blocks until the child exits; never reaps.
  Result<std::int32_t, IoError> wait_exit();
  // REQUIRES: has_child(). Waits at most `timeout_ms` for the exit (a pidfd
  // polled, so a watch loop can pause without sleeping past an early end):
  // the exit code, or nothing while the child still runs. Never reaps.
  Result<std::optional<std::int32_t>, IoError> wait_exit_for(std::uint32_t timeout_ms);
  // Kills the whole group once (SIGKILL); disarms first, so a failure is not
  // retried. A group already empty counts as done. Nothing when disarmed.
  Result<void, IoError> terminate_group();
  // Ends an armed group, kills the leader if it still runs, reaps it.
  // Errors are ignored; afterwards has_child() is false.
  void release();

 private:
  explicit ContainedProcess(pid_t pid) : pid_(pid) {}
  std::int32_t code_of(int how, int status) const;

  pid_t pid_ = -1;
  Fd pidfd_;  // opened by the first timed wait; refers to the unreaped leader
  bool armed_ = true;
  bool signalled_ = false;  // we sent SIGKILL to the group or the leader
};

}  // namespace holven::platform
