// recover_item: copies one candidate file into a prepared destination.
//
// Rules of the copy, in order:
//  1. The name is chosen and reserved first (see recovered_name.h); a copy
//     that fails later still keeps its name reserved for the run.
//  2. The source is opened read-only, without following a final link and
//     without blocking, and must be a regular file; it is never written. A
//     carved result's first bytes, read first, must still begin as the
//     format its deep scan recorded (carved_head.h).
//  3. Bytes go first to the hidden ".{name}.holven-partial", created new in
//     the destination, in chunks of 1 MiB; the cancel flag is read before
//     every chunk and once more after the flush.
//  4. The source must look the same after the copy as before it (size and
//     modification time); a file that changed while read is refused.
//  5. The temporary file is flushed to disk, then renamed to the final name
//     without replacing anything (a name taken meanwhile makes the copy move
//     on to the next collision name), then the directory is flushed; a copy
//     whose name could not be made durable is removed again.
// Every name is reached relative to the destination's held descriptor (see
// prepared_destination.h). A recovery run copies whole batches the same way
// (staged_copy.h); this is the copy of one file on its own.
//  6. On every failure after the temporary file was created, that file is
//     removed. A temporary file this call did not create is never removed.
//
// Runs on the recovery worker's thread; the cancel flag may be set from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "src/items/recovery_item.h"
#include "src/recover/prepared_destination.h"

namespace holven::recover {

inline constexpr std::size_t kRecoveryChunkBytes = 1'048'576;

struct RecoveredFile {
  std::string item_id;
  std::string destination_path;  // valid UTF-8 (invalid bytes become U+FFFD)
  std::uint64_t bytes_written = 0;

  bool operator==(const RecoveredFile&) const = default;
};

// Copies `item.source_path` into `destination` (see the rules above). A null
// `cancel` never cancels. Errors:
//  - PermissionDenied "item is not marked recoverable";
//  - InvalidInput "recovery source must be a regular file, not a link" for a
//    directory, link, FIFO, socket or device;
//  - Interrupted "recovery cancelled";
//  - InvalidData "recovery source changed while it was copied";
//  - InvalidData with the words of formats::carved_content_refusal for a
//    carved file that no longer begins as its recorded format;
//  - the OS error of any open, read, write, flush or rename.
Result<RecoveredFile, platform::IoError> recover_item(platform::Env& env, PreparedDestination& destination,
                                                      const RecoveryItem& item,
                                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace holven::recover
