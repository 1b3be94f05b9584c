/*
 * Turns a file's relative path, size and modification time into a repeatable id, and cuts a full
 * path down to the part below a folder. derive_item_id takes one hasher through a fixed sequence
 * of writes, path first, and prints the result as hex. Changing the order or width of any write
 * changes the ids.
 */
#include "src/scan/item_id.h"

#include <bit>
#include <vector>

#include "platform/env.h"
#include "platform/sha256.h"
#include "src/scan/siphash.h"

namespace holven::scan {
namespace {

// Feeds the path's components and then the running length word.
void feed_path(SipHasher13& hasher, std::string_view path) {
  std::uint64_t running = 0;
  std::size_t start = 0;
  bool after_separator = false;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view run = path.substr(start, slash - start);
    // Only a "." after a separator is dropped, so "a/./b" is hashed like "a/b" while "./a" keeps
    // its leading dot.
    bool skipped_dot = after_separator && run == ".";
    if (!run.empty() && !skipped_dot) {
      hasher.write(run);
      // The components are written without separators, so this word is what tells "ab/c"
      // (0x6000000000000000) from "a/bc" (0x9000000000000000).
      running = std::rotr(running + run.size(), 2);
    }
    after_separator = true;
    start = slash + 1;
  }
  hasher.write_u64_le(running);
}

// Sixteen lower-case hex digits, most significant first.
std::string hex16(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
  return platform::to_hex(bytes, sizeof bytes);
}

}  // namespace

std::string derive_item_id(std::string_view relative_path, std::uint64_t size,
                           std::optional<std::uint64_t> modified_unix_ms) {
  SipHasher13 hasher(0, 0);
  feed_path(hasher, relative_path);
  hasher.write_u64_le(size);
  // Keeps an unknown time apart from a known time of 0.
  hasher.write_u64_le(modified_unix_ms.has_value() ? 1 : 0);
  if (modified_unix_ms.has_value()) hasher.write_u64_le(*modified_unix_ms);
  return "file-" + hex16(hasher.finish());
}

std::string path_relative_to(std::string_view path, std::string_view root) {
  std::vector<std::string_view> parts = platform::path_components(path);
  std::vector<std::string_view> base = platform::path_components(root);
  bool absolute_match = path.starts_with('/') == root.starts_with('/');
  if (!absolute_match || base.size() > parts.size()) return std::string(path);
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (parts[i] != base[i]) return std::string(path);
  }
  // Stays empty when `path` has no components beyond those of `root`.
  std::string relative;
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += parts[i];
  }
  return relative;
}

}  // namespace holven::scan
