// Code of our own that the process loads or runs from outside the system
// folders (the window module and the inventory producer beside the
// executable, or the build tree's producer; the packaged engines): it runs
// as the person, so only
// a file that nobody else may change is taken, by the rule the page folder
// gets (platform::only_ours_or_roots). The file belongs to `uid` or root and
// neither group nor others may write it (where the file has an ACL, the
// group bits are its mask, the most any named user or group entry of it
// may do); every level above it is judged from "/" down
// (platform::judge_levels: nobody else may rename or replace a level, and a
// link on the way is followed only when it is ours or root's). On a FUSE
// mount the owner counts as the mount's (platform::judged_stat).
//
// The file is judged as opened, and the descriptor judged is what is loaded
// or run (descriptor_path(), "/proc/self/fd/N", which names that very file
// however its path is changed afterwards): nothing can be swapped in
// between the check and the use.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "platform/fd.h"

namespace holven::platform {

enum class OwnCodeFault {
  Open,        // the file or a level above could not be opened (os_error)
  NotFile,     // not a regular file (a link, a folder, a FIFO ...)
  NotOurs,     // the file may be changed by another user (owner, mode)
  OtherLevel,  // a level above (`level`) belongs to another user (owner)
  OpenLevel,   // a level above (`level`) may be written by others and is not sticky (mode)
  OtherLink,   // reached through `level`, a link of another user (owner)
};

struct OwnCodeError {
  OwnCodeFault fault;
  std::string path;   // the file
  std::string level;  // Open, OtherLevel, OpenLevel, OtherLink: the level at fault
  uid_t owner = 0;
  mode_t mode = 0;
  int os_error = 0;
  // "<path> may be changed by another user (owner uid N, mode 0666)", and so on: the file named once.
  std::string text() const;
};

class OwnCode {
 public:
  const std::string& path() const { return path_; }
  // The judged file, open for reading.
  const Fd& fd() const { return fd_; }
  // "/proc/self/fd/N" of the judged file, held open while this lives.
  std::string descriptor_path() const;

 private:
  friend Result<OwnCode, OwnCodeError> open_own_code(const std::string& path, uid_t uid);
  OwnCode(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// The regular file at the absolute `path`, opened and judged for `uid`; the
// last level is never followed when it is a link.
Result<OwnCode, OwnCodeError> open_own_code(const std::string& path, uid_t uid);

}  // namespace holven::platform
