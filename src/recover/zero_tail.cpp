/*
 * Searches backwards from a file's end for its last non-zero byte, so a file that ends in data
 * costs one small read.
 */
#include "src/recover/zero_tail.h"

#include <algorithm>
#include <vector>

namespace holven::recover {

std::optional<std::uint64_t> zeros_from(platform::Env& env, const platform::Fd& fd, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  // The last kZeroTail bytes first: most files end in data, and are done.
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(size, kZeroTail)));
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t take = std::min<std::uint64_t>(end, block.size());
    const std::uint64_t at = end - take;
    auto got = env.read_at(fd, block.data(), static_cast<std::size_t>(take), at);
    if (!got.ok() || *got != take) return std::nullopt;
    for (std::uint64_t i = take; i > 0; --i) {
      if (block[static_cast<std::size_t>(i - 1)] != 0) {
        // In a 200,000-byte file whose last data byte is at 99,999, this is 100,000, found on the
        // second read. A non-zero byte in the first block leaves a run below kZeroTail, so it
        // gives none.
        const std::uint64_t from = at + i;
        return size - from >= kZeroTail ? std::optional<std::uint64_t>(from) : std::nullopt;
      }
    }
    end = at;
    block.resize(1024 * 1024);
  }
  return 0;
}

}  // namespace holven::recover
