// The words a person reads for a recovered file that failed ("Why they
// failed"): the operating system's error of a copy said as what happened
// and where (the file gone from the source, a read error there, no room or
// a file too large on the destination), instead of a system call's name, a
// path and the system's phrase. Fixed texts of the copy (cancelled, not
// recoverable, changed while copied) are already words and stay as they are.
#pragma once

#include "platform/env.h"
#include "platform/io_error.h"

namespace holven::recover {

// Which side of a copy a failed step reached: the source file, or the
// destination drive.
enum class CopySide { Source, Destination };

// `error` with its message in words for `side`; its kind and os_code kept
// (the worker acts on them). An error without an os_code, or one no words
// are kept for, is returned as it is.
platform::IoError failure_in_words(platform::IoError error, CopySide side);

// The side a failed copy step reached (a kernel copy or a read and write
// between the two files): the destination for the errors only a write
// gives (no room, a file too large, a read-only drive); else the source
// when it cannot be read again where the copy stopped (the length of the
// temporary `out`), else the destination.
CopySide side_of_copy_failure(platform::Env& env, const platform::Fd& source, const platform::Fd& out,
                              const platform::IoError& error);

}  // namespace holven::recover
