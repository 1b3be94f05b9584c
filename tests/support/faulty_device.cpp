/*
 * Puts a file with chosen faults behind a FUSE mount, and turns a file into a read-only loop
 * device. The FaultyFuse constructor translates its arguments into the daemon's command line, and
 * start_fuse_daemon forks it and polls until the mounted file can be seen. Later calls steer by
 * pid_: once kill_daemon has set it to -1, signals are skipped and the destructor only unmounts.
 */
#include "tests/support/faulty_device.h"

#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

namespace holven::testing {
namespace {

// Within single quotes the shell takes everything literally but the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The mount point starts as an empty directory, so a regular file at this path means the daemon
// answers.
bool is_mounted_fuse(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  int status = ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // A command ended by a signal has no exit status and gives -1, like a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

pid_t start_fuse_daemon(std::vector<std::string> args, const std::function<bool()>& answers, std::string& error) {
  // These pointers lead into the strings of args, which must stay unchanged until the exec.
  // Building them before the fork leaves the child only execv and _exit to call.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    error = "fork failed";
    return -1;
  }
  for (int i = 0; i < 1000; ++i) {
    if (answers()) return pid;
    int status = 0;
    // Reaps a child that has already ended, so a failed exec is noticed at the next poll, not
    // after 10 s. The status reported is the raw wait value: exit code 127 shows as 32512.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      error = "the FUSE helper exited before mounting (status " + std::to_string(status) + ")";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error = "the FUSE mount did not appear within 10 s";
  return pid;
}

void stop_fuse_daemon(pid_t pid, const std::string& mountpoint) {
  ::umount2(mountpoint.c_str(), MNT_DETACH);
  // A pid of -1 must not go further: waitpid would take it as any child, and kill as every process
  // it may signal.
  if (pid <= 0) return;
  // Unmounting ends the daemon; a stuck one is killed after 5 s.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

FaultyFuse::FaultyFuse(const std::string& backing, const std::string& mountpoint, std::vector<BadRange> bad,
                       int delay_ms, std::string name, bool uncached, std::optional<FailingWrites> writes)
    : mountpoint_(mountpoint), name_(std::move(name)) {
#ifdef HOLVEN_FAULTY_FUSE
  std::vector<std::string> args = {HOLVEN_FAULTY_FUSE, backing, mountpoint};
  for (const BadRange& r : bad) {
    args.push_back("--bad");
    args.push_back(std::to_string(r.offset) + ":" + std::to_string(r.length));
  }
  if (delay_ms > 0) {
    args.push_back("--delay-ms");
    args.push_back(std::to_string(delay_ms));
  }
  if (name_ != "disk.img") {
    args.push_back("--name");
    args.push_back(name_);
  }
  if (uncached) args.push_back("--uncached");
  if (writes) {
    args.push_back("--writable");
    args.push_back("--fail-writes");
    args.push_back(std::to_string(writes->from) + ":" + std::to_string(writes->after) + ":" +
                   std::to_string(writes->count));
  }
  pid_ = start_fuse_daemon(std::move(args), [this] { return is_mounted_fuse(file()); }, error_);
  // After a timeout pid_ is positive but error_ is filled, so ok() is false while the destructor
  // still has a daemon to stop.
  mounted_ = pid_ > 0 && error_.empty();
#else
  (void)backing;
  (void)bad;
  (void)delay_ms;
  (void)uncached;
  (void)writes;
  error_ = "built without libfuse3";
#endif
}

void FaultyFuse::kill_daemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
}

void FaultyFuse::signal_daemon(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool FaultyFuse::pause() {
  if (pid_ <= 0) return false;
  signal_daemon(SIGSTOP);
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold a ')', so the last one counts.
    // The state letter comes two characters on, as in "42 (name) T 1".
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

FaultyFuse::~FaultyFuse() {
  // A paused daemon would answer nothing, not even its unmount.
  resume();
  stop_fuse_daemon(pid_, mountpoint_);
}

ReadOnlyLoopDevice::ReadOnlyLoopDevice(const std::string& file) {
  auto [status, out] = run_command("losetup --find --show --read-only " + shell_quoted(file));
  if (status == 0 && out.rfind("/dev/loop", 0) == 0) {
    // run_command has stripped the newline, so this is the bare device path. On failure path_
    // stays empty, and the destructor detaches nothing.
    path_ = out;
  } else {
    error_ = "losetup failed: " + out;
  }
}

ReadOnlyLoopDevice::~ReadOnlyLoopDevice() {
  if (!path_.empty()) run_command("losetup -d " + shell_quoted(path_));
}

}  // namespace holven::testing
