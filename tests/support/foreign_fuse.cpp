/*
 * Runs a daemon that serves another user's folder as a FUSE mount for as long as the object lives.
 * The public constructors choose options and delegate to the private one, which probes /dev/fuse,
 * then has start_fuse_daemon launch the daemon and wait for the mount. A failed probe fills both
 * unavailable_ and error_, a failed daemon only error_, so a test can tell the two apart.
 */
#include "tests/support/foreign_fuse.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vector>

#include "tests/support/faulty_device.h"

namespace holven::testing {
namespace {

// True once `path` is the root of a FUSE mount that answers.
bool answers_as_fuse(const std::string& path) {
  struct statfs fs {};
  struct stat st {};
  // The plain folder under the mount point would pass stat alone; the file-system type tells the
  // mount from it.
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ForeignFuse::ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint)
    : ForeignFuse(uid, backing, mountpoint, false, Lacking{}) {}

ForeignFuse::ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint, DetachWhenAsked)
    : ForeignFuse(uid, backing, mountpoint, true, Lacking{}) {}

ForeignFuse::ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint, Lacking lacking)
    : ForeignFuse(uid, backing, mountpoint, false, lacking) {}

bool ForeignFuse::detach_when_root_next_asks() {
  // The mark goes straight into the backing folder, so arming sends the daemon no request. O_EXCL
  // makes a second call fail while an earlier mark is still waiting. Only a daemon started with
  // DetachWhenAsked heeds it.
  const int fd = ::open((backing_ + "/.detach-when-root-asks").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

ForeignFuse::ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint, bool detach,
                         Lacking lacking)
    : backing_(backing), mountpoint_(mountpoint) {
#ifdef HOLVEN_FOREIGN_FUSE
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    unavailable_ = "FUSE mounts with allow_other cannot be made here: /dev/fuse: " + std::string(std::strerror(errno));
    error_ = *unavailable_;
    return;
  }
  ::close(device);
  std::vector<std::string> args{HOLVEN_FOREIGN_FUSE, std::to_string(uid), backing, mountpoint};
  if (detach) args.emplace_back("--detach-when-root-asks");
  if (lacking.rename_flags) args.emplace_back("--refuse-rename-flags");
  if (lacking.hard_links) args.emplace_back("--no-links");
  if (lacking.blocks) args.emplace_back("--zero-blocks");
  pid_ = start_fuse_daemon(std::move(args), [this] { return answers_as_fuse(mountpoint_); }, error_);
  mounted_ = pid_ > 0 && error_.empty();
#else
  (void)uid;
  (void)detach;
  (void)lacking;
  unavailable_ = "FUSE mounts cannot be made: built without libfuse3";
  error_ = *unavailable_;
#endif
}

ForeignFuse::~ForeignFuse() {
  // After a failed probe pid_ is still -1, and the mount point is left alone.
  if (pid_ > 0) stop_fuse_daemon(pid_, mountpoint_);
}

}  // namespace holven::testing
