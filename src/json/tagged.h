// Internally tagged records: a record whose variant is named by one member
// (the tag, "kind" for the UI records) among the variant's own members.
// Reading has two stages:
//
//   1. read_tagged: the value must be an object or an array (else "invalid
//      type: ..., expected internally tagged enum <Name>"). In an object the
//      member named exactly as the tag gives the variant ("duplicate field"
//      when met twice, "variant identifier" expected of its value, "unknown
//      variant" for another word, reported as soon as the tag is met); every
//      other member is buffered, key and value, in the order met. In an array
//      the first element is the tag and the rest is buffered. No tag at all
//      is "missing field `<tag>`".
//   2. read_variant_body: the buffered members are read as the variant's
//      record in the buffered-content setting (deserializer.h).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "src/json/deserializer.h"
#include "src/json/record.h"
#include "src/json/tree_deserializer.h"
#include "src/json/value.h"

namespace holven::json {

struct TagSpec {
  std::string_view key;       // "kind"
  Words variants;             // the tag words in declared order
  std::string_view expected;  // "internally tagged enum RecoverySourceRef"
};

struct TaggedContent {
  std::size_t variant = 0;
  // The rest of the record: an object of the other members, or an array of
  // the elements after the tag.
  Value body;
};

Result<TaggedContent, JsonError> read_tagged(Deserializer& d, const TagSpec& spec);

template <class T>
Result<T, JsonError> read_variant_body(const Value& body, const RecordSpec<T>& spec, bool null_as_unit = false) {
  TreeDeserializer content(body, TreeSetting::BufferedContent, null_as_unit);
  return read_record(content, spec);
}

}  // namespace holven::json
