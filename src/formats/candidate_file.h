// Opening a candidate file for content inspection. On this platform a path may
// name a FIFO, a socket or a device as well as a file: a literal open would
// hang on a FIFO or read /dev/zero for ever. So the path's own metadata is
// read first (never following a link), only a regular file is opened, the open
// itself never follows a final link and never blocks, and the opened handle is
// checked again (the name may have been swapped in between).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"

namespace holven::formats {

// The texts of the invalid-input errors a caller gives for refused paths.
struct CandidateRefusals {
  std::string_view symbolic_link;  // the path is a symbolic link
  std::string_view not_regular;    // a directory, FIFO, socket, device, ...
};

// The open regular file with its metadata (size from the open handle).
// Errors: invalid input with one of the refusal texts; any metadata or open
// error unchanged. A path longer than the system takes in one call is
// followed one directory at a time.
Result<platform::OpenedFile, platform::IoError> open_regular_candidate(platform::Env& env, const std::string& path,
                                                                       const CandidateRefusals& refusals);

// The same for `name` in the open directory `dir`.
Result<platform::OpenedFile, platform::IoError> open_regular_candidate_at(platform::Env& env, const platform::Fd& dir,
                                                                          const std::string& name,
                                                                          const CandidateRefusals& refusals);

}  // namespace holven::formats
