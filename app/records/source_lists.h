// The JSON forms of the source lists: the replies of "list_recovery_sources",
// "list_source_volumes" and "resolve_source_volume". Compact JSON, keys in the
// records' declared order, every key present (an absent value is null).
// Writing cannot fail. Safe on any thread; no shared state.
#pragma once

#include <string>
#include <vector>

#include "app/storage/source_records.h"
#include "src/json/writer.h"

namespace holven::records {

// Member writers: append one object to `out`.
void serialize_source_volume(const SourceVolume& volume, json::Writer& out);
void serialize_recovery_source(const RecoverySource& source, json::Writer& out);

// Complete reply texts.
std::string serialize_recovery_sources(const std::vector<RecoverySource>& sources);
std::string serialize_source_volumes(const std::vector<SourceVolume>& volumes);
std::string serialize_resolved_source_volume(const SourceVolumeResolution& resolution);

}  // namespace holven::records
