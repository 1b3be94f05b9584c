// Signature matching: which registry formats a file's first bytes match, and
// how strongly. Runs for every file a quick scan classifies, so the registry's
// rules are indexed by the byte they test first and a prefix is tested against
// a handful of rules, not all 107 entries. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/formats/registry.h"

namespace holven::formats {

// One registry entry that a prefix matched. `format` points into the registry
// it was matched against (for FORMAT_REGISTRY: valid for the whole process).
struct FormatMatch {
  const FormatDescriptor* format = nullptr;
  // Byte signature: total rule length of the strongest alternative that holds.
  // Transport-stream packet rule: 20.
  std::uint64_t score = 0;
};

// Every entry of `registry` that `prefix` matches, ordered by score (highest
// first), then by id in ascending byte order. Signature entries match when any
// alternative holds (rules must lie wholly inside the prefix); the
// RepeatedStructure entry `mpeg-ts` matches through the packet rule; no other
// entry ever matches. An empty prefix matches nothing.
std::vector<FormatMatch> matching_formats(std::span<const FormatDescriptor> registry,
                                          std::span<const std::uint8_t> prefix);

// Convenience: the same over FORMAT_REGISTRY.
std::vector<FormatMatch> matching_formats(std::span<const std::uint8_t> prefix);

// Whether one of `format`'s byte signature alternatives holds whole within
// `prefix` (never for an entry without one).
bool matches_signature(const FormatDescriptor& format, std::span<const std::uint8_t> prefix);

}  // namespace holven::formats
