/*
 * Fills a vector by positioned reads of at most 64 KiB each, growing it before a call and trimming
 * it to what arrived.
 */
#include "src/formats/bounded_read.h"

#include <algorithm>

namespace holven::formats {
namespace {

// Size of one read call; the buffer grows by at most this much per call.
constexpr std::uint64_t kReadChunk = 64 * 1024;

}  // namespace

Result<std::vector<std::uint8_t>, platform::IoError> read_bounded_from(platform::Env& env, const platform::Fd& fd,
                                                                       std::uint64_t offset, std::uint64_t limit,
                                                                       std::uint64_t reserve) {
  std::vector<std::uint8_t> bytes;
  // Capped by the limit, so an oversized `reserve` cannot allocate more than the read may return.
  bytes.reserve(std::min(reserve, limit));
  while (bytes.size() < limit) {
    const std::size_t had = bytes.size();
    // With a limit of 100,000 and full reads, this asks for 65,536 bytes, then 34,464.
    const std::size_t want = std::min(kReadChunk, limit - had);
    bytes.resize(had + want);
    auto count = env.read_at(fd, bytes.data() + had, want, offset + had);
    if (!count.ok()) {
      // Drops the bytes just added, so a retry computes the same offset again.
      bytes.resize(had);
      if (count.error().kind == platform::IoErrorKind::Interrupted) continue;
      return Err(std::move(count).error());
    }
    bytes.resize(had + *count);
    // A short read goes round again; only a count of zero means end of file.
    if (*count == 0) break;
  }
  return bytes;
}

Result<std::vector<std::uint8_t>, platform::IoError> read_bounded_prefix(platform::Env& env, const platform::Fd& fd,
                                                                         std::uint64_t limit, std::uint64_t reserve) {
  return read_bounded_from(env, fd, 0, limit, reserve);
}

}  // namespace holven::formats
