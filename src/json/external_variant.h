// Externally tagged enumerations: a value is its variant's word as a JSON
// string, or an object whose single member is the word with the variant's
// payload as its value:
//
//   "analyze"   {"analyze":null}   {"analyze":{}}   {"undeleteAll":{...}}
//
// A variant without payload takes null or an empty object as its value (any
// other value is "invalid type: ..., expected unit"); a variant with payload
// is read only in the object form (its bare word is "invalid type: unit
// variant, expected newtype variant"). An object with no member or several
// is "invalid value: map, expected map with a single key"; a value that is
// neither a string nor an object is "invalid type: ..., expected string or
// map"; a word not in the list is "unknown variant".
//
// Works in every reading setting; the payload is read as a parsed value.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::json {

// The payload side of one enumeration.
class VariantPayloads {
 public:
  virtual ~VariantPayloads() = default;
  // Whether the variant numbered `index` (position in the word list) carries
  // a payload.
  virtual bool carries_payload(std::size_t index) const = 0;
  // Reads that payload; called only for variants that carry one.
  virtual Result<void, JsonError> read_payload(std::size_t index, Deserializer& payload) = 0;
};

// The index of the variant read. `payloads` may be null when no variant
// carries a payload.
Result<std::size_t, JsonError> read_external_variant(Deserializer& d, Words words, VariantPayloads* payloads);

// A payload-free enumeration read by the rules above (unlike read_word, an
// empty object stands for the unit value in every setting).
template <class Enum, const auto& Words>
Result<Enum, JsonError> read_variant_word(Deserializer& d) {
  HOLVEN_TRY_ASSIGN(std::size_t index, read_external_variant(d, Words, nullptr));
  return static_cast<Enum>(index);
}

}  // namespace holven::json
