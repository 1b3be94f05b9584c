/*
 * Turns errno values into the kinds callers branch on and into text for people. from_errno is the
 * way in for a failed system call: it stores the kind, the message and the code, and the code
 * later decides which text os_error_text shows.
 */
#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

namespace holven::platform {

std::string_view io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "already exists";
    case IoErrorKind::InvalidInput: return "invalid input";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::Interrupted: return "interrupted";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WouldBlock: return "would block";
    case IoErrorKind::StorageFull: return "storage full";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks its text.
  return "other error";
}

// Several codes fold into one kind, so the exact cause survives only in os_code: EACCES and EROFS,
// for example, both give PermissionDenied.
IoErrorKind IoError::kind_for_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL:
    case ELOOP:
    case ENAMETOOLONG: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTSUP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += std::strerror(code);
  return IoError{kind_for_errno(code), std::move(message), code};
}

std::string os_error_text(int os_code) {
  return std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
}

// With a code present, the message and the context that from_errno put before its colon are left
// out; a caller that wants the context adds it.
std::string os_error_text(const IoError& error) {
  if (error.os_code == 0) return error.message;
  return os_error_text(error.os_code);
}

}  // namespace holven::platform
