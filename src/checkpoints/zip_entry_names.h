// ZIP entry names found by scanning raw bytes for central-directory and local
// file headers, without trusting any archive structure. Used by the sniffer to
// tell Office Open XML packages from other ZIPs when only a head and a tail of
// the file were read. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

namespace holven::checkpoints {

// Distinct normalised names (no leading '/' or '\', '\' turned into '/', ASCII
// lower case). Collection stops once the set holds this many names.
inline constexpr std::size_t kMaxZipEntryNames = 4096;
using ZipEntryNameSet = std::set<std::string, std::less<>>;

// Adds the name of every plausible header found at any offset of `bytes`
// (headers embedded in stored data included). Malformed headers and names that
// are not clean UTF-8 are skipped.
void collect_zip_entry_names(std::span<const std::uint8_t> bytes, ZipEntryNameSet& names);

}  // namespace holven::checkpoints
