// TestProcess: one child program of a test, started with posix_spawn and
// stopped by its own pid (SIGTERM, then SIGKILL after a grace period), never
// by name. Optionally its standard output is kept in a pipe that a test reads
// line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace holven::testing {

struct ProcessSpec {
  std::vector<std::string> argv;            // argv[0] is searched in PATH
  std::optional<std::vector<std::string>> environment;  // KEY=VALUE; none: ours
  bool capture_stdout = false;
  bool capture_stderr = false;              // into the same pipe as stdout
  std::vector<int> inherit_fds;             // kept open in the child (e.g. -displayfd)
  std::optional<std::string> directory;     // working directory of the child
};

class TestProcess {
 public:
  // Fails with a readable reason (spawn error) in error().
  explicit TestProcess(ProcessSpec spec);
  ~TestProcess();  // stop()
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The next line of captured output, waiting at most `guard`; none at end
  // of file or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds guard);
  // Everything captured so far plus what arrives until end of file or `guard`.
  std::string read_all(std::chrono::milliseconds guard);

  // The exit status once the child has ended (exit code, or 128 + signal),
  // waiting at most `guard`; none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds guard);
  // SIGTERM, up to `grace` for it to end, then SIGKILL; reaps. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::string error_;
};

// Reads `fd` into `buffer` until it holds a whole line, and returns that line
// (without its newline); none at end of file (then `eof` is set) or when
// `guard` runs out.
std::optional<std::string> read_line_from(int fd, std::string& buffer, bool& eof, std::chrono::milliseconds guard);

// The exit status and standard output of a short program (error text on a
// start failure goes into the output with status -1).
std::pair<int, std::string> run_program(const std::vector<std::string>& argv,
                                        const std::optional<std::vector<std::string>>& environment = std::nullopt,
                                        std::chrono::milliseconds guard = std::chrono::seconds(30));

}  // namespace holven::testing
