/*
 * Maps a RecoveryItem to JSON and back by two separate descriptions: a chain of writer calls for
 * output, and a table of key, member reader and presence for input. The table sits in one record
 * spec that serves both the reading of an item and the lookup of a key's number. Nothing ties the
 * chain to the table, so a new member must be added to both.
 */
#include "app/records/recovery_item_json.h"

#include "app/records/enum_readers.h"
#include "src/json/readers.h"
#include "src/json/record.h"

namespace holven::records {
namespace {

using json::field;
using json::Presence;
using Item = RecoveryItem;

// Row order is part of the format: it sets the positions of the array form and the field numbers,
// so "id" is 0 and "evidence" is 13. A row put in the middle renumbers all rows after it.
constexpr json::FieldSpec<Item> kFields[] = {
    {"id", field<&Item::id, json::read_text>, Presence::Required},
    {"sourcePath", field<&Item::source_path, json::read_text>, Presence::Required},
    {"displayName", field<&Item::display_name, json::read_text>, Presence::Required},
    {"extension", field<&Item::extension, json::read_optional_text>, Presence::Optional},
    {"formatId", field<&Item::format_id, json::read_optional_text>, Presence::Optional},
    {"formatName", field<&Item::format_name, json::read_text>, Presence::Required},
    {"kind", field<&Item::kind, json::read_text>, Presence::Required},
    {"size", field<&Item::size, json::read_u64>, Presence::Required},
    {"modifiedUnixMs", field<&Item::modified_unix_ms, json::read_optional_u64>, Presence::Optional},
    {"confidence", field<&Item::confidence, read_confidence>, Presence::Required},
    {"origin", field<&Item::origin, read_result_origin>, Presence::Required},
    {"previewKind", field<&Item::preview_kind, read_preview_kind>, Presence::Required},
    {"recoverable", field<&Item::recoverable, json::read_boolean>, Presence::Required},
    {"evidence", field<&Item::evidence, json::read_text_list>, Presence::Required},
};

constexpr json::RecordSpec<Item> kSpec{"struct RecoveryItem", kFields, json::UnknownKeys::Ignore};

}  // namespace

// An item reads back only while the words written for confidence, origin and previewKind are ones
// that the readers in kFields accept.
void serialize_recovery_item(const RecoveryItem& item, json::Writer& out) {
  out.begin_object()
      .member("id", item.id)
      .member("sourcePath", item.source_path)
      .member("displayName", item.display_name)
      .member("extension", item.extension)
      .member("formatId", item.format_id)
      .member("formatName", item.format_name)
      .member("kind", item.kind)
      .member("size", item.size)
      .member("modifiedUnixMs", item.modified_unix_ms)
      .member("confidence", word(item.confidence))
      .member("origin", word(item.origin))
      .member("previewKind", word(item.preview_kind))
      .member("recoverable", item.recoverable)
      .member("evidence", item.evidence)
      .end_object();
}

Result<RecoveryItem, json::JsonError> deserialize_recovery_item(json::TextDeserializer& reader) {
  return json::read_record(reader, kSpec);
}

std::size_t visit_recovery_item_field(std::string_view key) { return json::field_index(kSpec, key); }

}  // namespace holven::records
