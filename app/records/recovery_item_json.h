// The JSON form of RecoveryItem (src/items/recovery_item.h): 14 camelCase
// keys in declared order, written for the page and read back from the lines
// of a recovered-files manifest.
//
// Writing never fails: every key is written, none as a missing member, an
// absent optional as null, evidence as an array ([] when empty), texts made
// valid UTF-8 by the writer.
//
// Reading (straight from JSON text, every error with its position):
//   object form: members in any order; "duplicate field `k`" for any of the
//     14 keys met twice, before the second value is read; other keys are
//     skipped whatever their value; afterwards "missing field `k`" for the
//     first required key not met (extension, formatId and modifiedUnixMs may
//     be missing);
//   array form: exactly 14 elements ("invalid length <n>, expected struct
//     RecoveryItem with 14 elements" when fewer, "trailing characters" when
//     more);
//   any other value: "invalid type: <found>, expected struct RecoveryItem".
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "src/items/recovery_item.h"
#include "src/json/error.h"
#include "src/json/text_deserializer.h"
#include "src/json/writer.h"

namespace holven::records {

// Appends the item's JSON object as one value to `out`.
void serialize_recovery_item(const RecoveryItem& item, json::Writer& out);

// Reads one item at the deserializer's position; leaves the reader after it.
Result<RecoveryItem, json::JsonError> deserialize_recovery_item(json::TextDeserializer& reader);

// The field number (0 to 13, in declared order) of a member key, or 14 for a
// key that is ignored.
std::size_t visit_recovery_item_field(std::string_view key);

}  // namespace holven::records
