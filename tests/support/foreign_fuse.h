// A FUSE mount of another user for root tests (holven_foreign_fuse): a
// folder of theirs passed through at a mount point, everything in it
// claiming to be root's, mounted as that user (user_id=, allow_other) and
// served by a daemon running as them. Unmounted and stopped when it goes out
// of scope, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace holven::testing {

class ForeignFuse {
 public:
  // Mounts `backing` at `mountpoint` (an empty folder) as `uid`'s mount;
  // waits, with a guard, until it answers. Check ok() before use.
  ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint);
  // The same mount served by a daemon that detaches it from every path
  // (as `fusermount3 -u -z` would) at root's first request after
  // detach_when_root_next_asks(), and goes on serving what is held open.
  struct DetachWhenAsked {};
  ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint, DetachWhenAsked);
  // A mount of fewer facilities, as people's drives are (ntfs-3g, exFAT and
  // FAT through FUSE, NFS): each one set is refused or not reported.
  struct Lacking {
    bool rename_flags = false;  // RENAME_NOREPLACE and other flags: EINVAL
    bool hard_links = false;    // link(): EPERM
    bool blocks = false;        // st_blocks always 0
    bool rename_over = false;   // a rename onto a taken name: EPERM
  };
  ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint, Lacking lacking);
  // Arms that detachment; false when it could not be.
  bool detach_when_root_next_asks();
  ~ForeignFuse();
  ForeignFuse(const ForeignFuse&) = delete;
  ForeignFuse& operator=(const ForeignFuse&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  // The daemon serving the mount (a test may stop it to make the mount hang).
  pid_t daemon_pid() const { return pid_; }
  // Why no such mount can be made on this machine (no libfuse3 in the build,
  // no /dev/fuse to open); none where it can, even when this one failed.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  ForeignFuse(uid_t uid, const std::string& backing, const std::string& mountpoint, bool detach, Lacking lacking);
  std::string backing_;
  std::string mountpoint_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string error_;
  std::optional<std::string> unavailable_;
};

}  // namespace holven::testing
