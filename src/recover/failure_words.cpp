/*
 * Turns the errno of a failed copy step into a sentence a person can read, and works out which
 * side of the copy that errno belongs to. The side matters because one code reads differently on
 * each: EACCES is a source that could not be read, or a destination that refused the file. The
 * answer of side_of_copy_failure is what failure_in_words takes as its `side`.
 */
#include "src/recover/failure_words.h"

#include <cerrno>
#include <string_view>

namespace holven::recover {
namespace {

using platform::IoError;

// The words for an errno on one side, or empty where none are kept.
std::string_view words_for(int code, CopySide side) {
  // Settled before the side is looked at, so ENOSPC names the destination even when `side` is
  // Source.
  switch (code) {
    case ENOSPC:
    case EDQUOT: return "The recovery destination has no room left for this file";
    case EFBIG: return "The file is larger than this drive can hold in one file (FAT32 holds less than 4 GiB a file)";
    case EROFS: return "The recovery destination is read-only";
    default: break;
  }
  if (side == CopySide::Source) {
    switch (code) {
      case ENOENT:
      case ENOTDIR: return "The file is no longer on the source (it was removed or renamed after the scan)";
      case EIO:
      case ENXIO:
      case ENODEV: return "The file could not be read from the source (a read error on the source)";
      case EACCES:
      case EPERM: return "The file could not be read on the source (permission denied)";
      default: return {};
    }
  }
  switch (code) {
    case EIO: return "The file could not be written to the recovery destination (a write error on the drive)";
    case EACCES:
    case EPERM: return "The recovery destination refused the file (permission denied)";
    case ENOENT:
    case ENOTDIR: return "The file or its folder was removed from the recovery destination while it was recovered";
    case ENAMETOOLONG: return "The file's name is longer than the recovery destination can hold";
    default: return {};
  }
}

}  // namespace

IoError failure_in_words(IoError error, CopySide side) {
  if (error.os_code == 0) return error;
  std::string_view words = words_for(error.os_code, side);
  if (!words.empty()) error.message = std::string(words);
  return error;
}

CopySide side_of_copy_failure(platform::Env& env, const platform::Fd& source, const platform::Fd& out,
                              const IoError& error) {
  if (error.os_code == ENOSPC || error.os_code == EDQUOT || error.os_code == EFBIG || error.os_code == EROFS) {
    return CopySide::Destination;
  }
  // The length of `out` tells how far the copy got: with 3 MiB written, one byte is tried at
  // offset 3 MiB of the source. Only whether that read succeeds counts, not how many bytes it
  // gives.
  auto copied = env.stat(out);
  if (!copied.ok()) return CopySide::Destination;
  char byte = 0;
  auto read = env.read_at(source, &byte, 1, copied.value().size);
  return read.ok() ? CopySide::Destination : CopySide::Source;
}

}  // namespace holven::recover
