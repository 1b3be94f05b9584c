// Item ids of the quick scan: "file-" and 16 lower-case hex digits of a
// SipHash-1-3 (zero key) over the file's path relative to the scanned
// folder, its size and its modification time. The same file found again by a
// later scan of the same folder gets the same id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holven::scan {

// The id of a file at `relative_path` (bytes as the OS gives them). The path
// is fed component by component, split at "/" only: on this platform a
// backslash is an ordinary name character, so "a\b" and "a/b" differ. Empty
// components and a "." right after a separator are left out; after the last
// component the running length word (each component's length added, then
// rotated right by 2) follows, then size, then 1 and the time when the time
// is known or 0 alone when it is not, each as 8 little-endian bytes.
std::string derive_item_id(std::string_view relative_path, std::uint64_t size,
                           std::optional<std::uint64_t> modified_unix_ms);

// The part of `path` below `root`, compared component by component ("." and
// empty components ignored), joined with "/"; the whole of `path` when it
// does not lie under `root`.
std::string path_relative_to(std::string_view path, std::string_view root);

}  // namespace holven::scan
