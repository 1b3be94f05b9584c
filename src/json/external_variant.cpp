/*
 * Reads an enumeration value given as a bare word or as an object with that word as its single
 * key, and returns the word's index. The value is buffered whole because its kind decides the
 * form; a payload is then read from that buffer.
 */
#include "src/json/external_variant.h"

#include "src/json/tree_deserializer.h"

namespace holven::json {

Result<std::size_t, JsonError> read_external_variant(Deserializer& d, Words words, VariantPayloads* payloads) {
  HOLVEN_TRY_ASSIGN(Value value, d.read_content());
  // With null `payloads`, every variant counts as payload-free.
  auto carries_payload = [&](std::size_t index) { return payloads != nullptr && payloads->carries_payload(index); };
  if (value.is_string()) {
    HOLVEN_TRY_ASSIGN(std::size_t index, variant_index(value.as_string(), words));
    if (carries_payload(index)) return Err(invalid_type(Found::unit_variant(), "newtype variant"));
    return index;
  }
  if (!value.is_object()) return Err(invalid_type(Found::of_value(value), "string or map"));
  const Object& members = value.as_object();
  if (members.size() != 1) return Err(invalid_value(Found::map(), "map with a single key"));
  HOLVEN_TRY_ASSIGN(std::size_t index, variant_index(members.front().first, words));
  const Value& payload = members.front().second;
  if (carries_payload(index)) {
    TreeDeserializer inner(payload, TreeSetting::ParsedValue);
    HOLVEN_TRY(payloads->read_payload(index, inner));
    return index;
  }
  // Both {"word": null} and {"word": {}} pass as a unit value; an empty array does not.
  if (payload.is_null() || (payload.is_object() && payload.as_object().empty())) return index;
  return Err(invalid_type(Found::of_value(payload), "unit"));
}

}  // namespace holven::json
