#include "tests/support/faulty_device.h"

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

namespace holven::testing {
namespace {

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
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

FaultyFuse::FaultyFuse(const std::string& backing, const std::string& mountpoint, std::vector<BadRange> bad,
                       int delay_ms, std::string name)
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
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  // Wait (at most 10 s) for the mount to answer.
  for (int i = 0; i < 1000; ++i) {
    if (is_mounted_fuse(file())) {
      mounted_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the FUSE helper exited before mounting";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "the FUSE mount did not appear within 10 s";
#else
  (void)backing;
  (void)bad;
  (void)delay_ms;
  error_ = "built without libfuse3";
#endif
}

void FaultyFuse::kill_daemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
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
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void FaultyFuse::unmount() {
  // Lazy, so that a loop device still holding the file cannot keep it.
  run_command("fusermount3 -u -z " + shell_quoted(mountpoint_) + " || umount -l " + shell_quoted(mountpoint_));
}

FaultyFuse::~FaultyFuse() {
  // A paused daemon would answer nothing, not even its unmount.
  resume();
  unmount();
  if (pid_ > 0) {
    // Unmounting ends the daemon; a stuck one is killed after 5 s.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_daemon();
  }
}

ReadOnlyLoopDevice::ReadOnlyLoopDevice(const std::string& file) {
  auto [status, out] = run_command("losetup --find --show --read-only " + shell_quoted(file));
  if (status == 0 && out.rfind("/dev/loop", 0) == 0) {
    path_ = out;
  } else {
    error_ = "losetup failed: " + out;
  }
}

ReadOnlyLoopDevice::~ReadOnlyLoopDevice() {
  if (!path_.empty()) run_command("losetup -d " + shell_quoted(path_));
}

}  // namespace holven::testing
