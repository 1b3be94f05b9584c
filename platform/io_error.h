// IoError: an operating-system style I/O failure, a kind that callers act on
// and a lower-case message that people read. The kind carries meaning across
// modules (invalid input for a refused path, invalid data for a file that
// changed while read, permission denied, interrupted for a cancellation).
#pragma once

#include <string>
#include <string_view>

namespace holven::platform {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  Interrupted,
  UnexpectedEof,
  WouldBlock,
  StorageFull,
  NotADirectory,
  IsADirectory,
  Unsupported,
  Other,
};

// A fixed lower-case word for each kind ("not found", "permission denied", ...).
std::string_view io_error_kind_text(IoErrorKind kind);

// The one text of a system error in messages: "<strerror> (os error <errno>)";
// an error without an errno shows its own message.
std::string os_error_text(int os_code);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno when the error came from the OS, else 0

  // The kind that errno stands for.
  static IoErrorKind kind_for_errno(int code);
  // An error from errno: "<what>: <strerror text>", kind from errno.
  static IoError from_errno(int code, std::string_view what);
  static IoError of(IoErrorKind kind, std::string message) { return IoError{kind, std::move(message), 0}; }

  bool operator==(const IoError&) const = default;
};

std::string os_error_text(const IoError& error);

}  // namespace holven::platform
