/*
 * Fills a record from an object or an array by walking its field table through the virtual
 * field_count, shape and read_field. Objects match members by key and track which fields were met,
 * while arrays match by position.
 */
#include "src/json/record.h"

#include <string>
#include <vector>

namespace holven::json {

std::ptrdiff_t RecordVisitorBase::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < field_count(); ++i) {
    // Compares the whole key exactly; with a repeated key in the table, the first entry would win.
    if (shape(i).key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

JsonError RecordVisitorBase::unknown_key(std::string_view key) const {
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < field_count(); ++i) keys.push_back(shape(i).key);
  return unknown_field(key, keys);
}

JsonError RecordVisitorBase::too_short(std::size_t length) const {
  std::size_t n = field_count();
  // The count covers the whole table, Defaulted fields included.
  return invalid_length(length, std::string(name_) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
}

Result<void, JsonError> RecordVisitorBase::visit_map(MapAccess& map) {
  std::vector<bool> seen(field_count(), false);
  for (;;) {
    HOLVEN_TRY_ASSIGN(std::optional<std::string> key, map.next_key());
    if (!key) break;
    std::ptrdiff_t i = index_of(*key);
    if (i < 0) {
      if (unknown_keys_ == UnknownKeys::Refuse) return Err(unknown_key(*key));
      // The value of an ignored key is still taken and skipped, so that the walk can go on to the
      // next key.
      HOLVEN_TRY_ASSIGN(Deserializer * ignored, map.next_value());
      HOLVEN_TRY(ignored->skip());
      continue;
    }
    auto field = static_cast<std::size_t>(i);
    // Checked before the value is taken, so a repeated field cannot overwrite the first one.
    if (seen[field]) return Err(duplicate_field(shape(field).key));
    HOLVEN_TRY_ASSIGN(Deserializer * value, map.next_value());
    HOLVEN_TRY(read_field(field, *value));
    seen[field] = true;
  }
  for (std::size_t i = 0; i < field_count(); ++i) {
    if (!seen[i] && shape(i).presence == Presence::Required) return Err(missing_field(shape(i).key));
  }
  return {};
}

Result<void, JsonError> RecordVisitorBase::visit_seq(SeqAccess& seq) {
  for (std::size_t i = 0; i < field_count(); ++i) {
    HOLVEN_TRY_ASSIGN(Deserializer * element, seq.next_element());
    if (element == nullptr) {
      // Goes on instead of returning, since a later field may still need its position.
      // next_element is therefore called again after it has given null.
      if (shape(i).presence == Presence::Defaulted) continue;
      return Err(too_short(i));
    }
    HOLVEN_TRY(read_field(i, *element));
  }
  return {};
}

}  // namespace holven::json
