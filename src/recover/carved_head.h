// The head of a carved file, read by its copy before anything else: the
// bytes that must still begin as the format the deep scan recorded for it
// (src/formats/carved_content.h) are the very bytes the copy writes first,
// so what is judged is what is recovered, with no second read. A file whose
// head no longer begins that way is refused before its temporary is made.
// Runs on whichever thread copies the file.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "src/items/recovery_item.h"

namespace holven::recover {

// Reads the head of `source` (the item's opened file; its offset moves on
// by what was read) when `item` is a carved result of a format its content
// can be judged by, and checks it. Returns the bytes read, to be written
// first; nothing for any other item, whose copy starts at offset 0 as it
// is. Errors: InvalidData with the words of carved_content_refusal; the OS
// error of the read.
Result<std::vector<std::uint8_t>, platform::IoError> read_carved_head(platform::Env& env, const RecoveryItem& item,
                                                                      const platform::OpenedFile& source);

}  // namespace holven::recover
