/*
 * Opens a file of code only after judging that no other user could change or replace it. The
 * folders above it are judged first, then the file is opened relative to the held folder, and its
 * type, owner and mode are read from the open descriptor. The result keeps that descriptor, so
 * later use refers to the judged file even if the name is given to another one.
 */
#include "platform/own_code.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/private_folder.h"

namespace holven::platform {
namespace {

std::string owner_and_mode(uid_t owner, mode_t mode) {
  // Four octal digits and the terminator fit, since the mask leaves at most 07777.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return "owner uid " + std::to_string(owner) + ", mode " + text;
}

OwnCodeError from_levels(const PrivateFolderError& refused, const std::string& path) {
  // The path that judge_levels refused becomes `level`, while `path` stays the one the caller
  // asked for, so text() can name both.
  OwnCodeError error{OwnCodeFault::Open, path, refused.path, refused.owner, refused.mode, refused.os_error};
  switch (refused.fault) {
    case PrivateFolderFault::OtherParent:
      error.fault = OwnCodeFault::OtherLevel;
      error.level = refused.above;
      break;
    case PrivateFolderFault::OpenParent:
      error.fault = OwnCodeFault::OpenLevel;
      error.level = refused.above;
      break;
    case PrivateFolderFault::OtherLink:
      error.fault = OwnCodeFault::OtherLink;
      error.level = refused.above;
      break;
    case PrivateFolderFault::NotFolder:
      error.os_error = ENOTDIR;
      break;
    default:
      // text() prints strerror of this code for an Open fault, and 0 would read as success.
      if (error.os_error == 0) error.os_error = EINVAL;
      break;
  }
  return error;
}

}  // namespace

std::string OwnCodeError::text() const {
  switch (fault) {
    case OwnCodeFault::Open:
      return path + " could not be opened: " + (level != path && !level.empty() ? level + ": " : "") +
             std::strerror(os_error);
    case OwnCodeFault::NotFile:
      return path + " is not a regular file";
    case OwnCodeFault::NotOurs:
      return path + " may be changed by another user (" + owner_and_mode(owner, mode) + ")";
    case OwnCodeFault::OtherLevel:
      return path + " may be replaced by another user: the folder " + level + " above it belongs to uid " +
             std::to_string(owner);
    case OwnCodeFault::OpenLevel:
      return path + " may be replaced by another user: the folder " + level + " above it (" +
             owner_and_mode(owner, mode) + ") may be written by others and is not sticky";
    case OwnCodeFault::OtherLink:
      return path + " is reached through " + level + ", a link of uid " + std::to_string(owner);
  }
  return path;
}

// Valid only while this OwnCode holds the descriptor, and only inside this process, since "self"
// means whoever opens the path.
std::string OwnCode::descriptor_path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

Result<OwnCode, OwnCodeError> open_own_code(const std::string& path, uid_t uid) {
  auto levels = judge_levels(path, uid, false);
  if (!levels.ok()) return Err(from_levels(levels.error(), path));
  const JudgedLevels& at = levels.value();
  int fd;
  do {
    // Non-blocking: a FIFO planted there must not hang the start.
    fd = ::openat(at.above.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // With O_NOFOLLOW a symbolic link as the last name fails with ELOOP, which is reported as not
  // being a regular file.
  if (fd < 0 && errno == ELOOP) return Err(OwnCodeError{OwnCodeFault::NotFile, path});
  if (fd < 0) return Err(OwnCodeError{OwnCodeFault::Open, path, path, 0, 0, errno});
  Fd file(fd);
  struct stat st {};
  if (!judged_stat(file.get(), uid, st)) return Err(OwnCodeError{OwnCodeFault::Open, path, path, 0, 0, errno});
  // The non-blocking open can succeed on a FIFO or a folder; this is where they are turned away.
  if (!S_ISREG(st.st_mode)) return Err(OwnCodeError{OwnCodeFault::NotFile, path});
  if (!only_ours_or_roots(st, uid)) {
    return Err(OwnCodeError{OwnCodeFault::NotOurs, path, path, st.st_uid, st.st_mode & 07777});
  }
  return OwnCode(std::move(file), path);
}

}  // namespace holven::platform
