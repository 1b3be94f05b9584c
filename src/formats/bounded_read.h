// Bounded reads: how content code reads a candidate file. Nothing ever reads
// more than the caller's limit, so a huge or endless file costs no more than
// its first bytes. Reads go through the platform Env.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/io_error.h"

namespace holven::formats {

// Reads from byte 0 of `fd` until end of file or until `limit` bytes have been
// read, whichever comes first. Interrupted reads are retried; any other read
// error is returned unchanged. `reserve` bytes are reserved up front (callers
// pass the smaller of the limit and the file size); the buffer grows as data
// arrives otherwise.
Result<std::vector<std::uint8_t>, platform::IoError> read_bounded_prefix(platform::Env& env, const platform::Fd& fd,
                                                                         std::uint64_t limit,
                                                                         std::uint64_t reserve = 0);

// The same, starting at byte `offset` (the tail reads of ZIP checks and the
// checkpoint sniffer).
Result<std::vector<std::uint8_t>, platform::IoError> read_bounded_from(platform::Env& env, const platform::Fd& fd,
                                                                       std::uint64_t offset, std::uint64_t limit,
                                                                       std::uint64_t reserve = 0);

}  // namespace holven::formats
