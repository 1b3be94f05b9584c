#include "tests/support/foreign_fuse.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace holven::testing {
namespace {

// True once `path` is the root of a FUSE mount that answers.
bool answers_as_fuse(const std::string& path) {
  struct statfs fs {};
  struct stat st {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ForeignFuse::ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint)
    : mountpoint_(mountpoint) {
#ifdef HOLVEN_FOREIGN_FUSE
  std::vector<std::string> args = {HOLVEN_FOREIGN_FUSE, std::to_string(uid), backing, mountpoint};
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
  for (int i = 0; i < 1000; ++i) {
    if (answers_as_fuse(mountpoint_)) {
      mounted_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the FUSE helper exited before mounting (status " + std::to_string(status) + ")";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "the FUSE mount did not appear within 10 s";
#else
  (void)uid;
  (void)backing;
  error_ = "built without libfuse3";
#endif
}

ForeignFuse::~ForeignFuse() {
  // Lazy: whatever a failed test left open there cannot keep it.
  if (mounted_ || pid_ > 0) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  if (pid_ > 0) {
    // Unmounting ends the daemon; a stuck one is killed after 5 s.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace holven::testing
