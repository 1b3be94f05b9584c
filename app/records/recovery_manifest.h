// One line of a recovered-files manifest ("recovered-files.jsonl"): one
// RecoveryItem per line, read by the scan jobs' manifest import.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/items/recovery_item.h"

namespace holven::records {

// The longest line accepted, its line feed included.
inline constexpr std::size_t kManifestLineLimit = 262'144;

// Reads one manifest line as it was cut from the file, its line end ("\n" or
// "\r\n") included when there is one.
//   - longer than kManifestLineLimit: "A recovery manifest record exceeded
//     its safe size limit", before anything is read;
//   - empty once the line end is removed: nothing (the line is skipped);
//   - otherwise one item read from the line alone (nesting limit 128), and
//     only whitespace after it; any reader error as "The recovery manifest
//     is invalid: " and the error's text with its line and column.
Result<std::optional<RecoveryItem>, std::string> read_recovery_manifest_line(std::string_view line);

}  // namespace holven::records
