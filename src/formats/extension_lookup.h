// Extension lookup and agreement: which registry formats claim a filename
// extension, whether a detected format agrees with them, and which of them
// refines a generic container match. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/formats/registry.h"

namespace holven::formats {

// Registry entries in registry order, each at most once. Pointers into the
// registry they were looked up in.
using ExtensionCandidates = std::vector<const FormatDescriptor*>;

// Entries one of whose extensions equals `extension` under ASCII case folding
// (only A-Z fold; other bytes must be identical), after every leading '.' is
// removed. An empty remainder matches nothing.
ExtensionCandidates formats_for_extension(std::span<const FormatDescriptor> registry, std::string_view extension);
// Convenience: the same over FORMAT_REGISTRY.
ExtensionCandidates formats_for_extension(std::string_view extension);

// True when a candidate has `format_id`, or the id is `zip` and a candidate is
// `openxml` or `opendocument`, or the id is `iso-bmff` and a candidate is
// `iso-video`.
bool extension_agrees_with_format(const ExtensionCandidates& candidates, std::string_view format_id);

// For a generic container match: `iso-bmff` gives the first candidate of
// category video; `zip` the first `opendocument` or `openxml` candidate; any
// other id (or no such candidate) gives null.
const FormatDescriptor* refine_format_by_extension(std::string_view format_id, const ExtensionCandidates& candidates);

}  // namespace holven::formats
