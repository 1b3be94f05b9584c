// Deserializer: one JSON value waiting to be read into a record, whatever it
// comes from. Record readers (record.h, tagged.h, readers.h) are written once
// against this interface and run in each of the three reading settings:
//
//   - a parsed value: the arguments of a command (tree_deserializer.h,
//     TreeSetting::ParsedValue). No positions; an array longer than its
//     record is "invalid length <n>, expected fewer elements in array".
//   - buffered content: the members of an internally tagged record held
//     after its tag was found (TreeSetting::BufferedContent). An empty object
//     also stands for a unit value; an over-long array is "invalid length
//     <n>, expected <k> elements in sequence".
//   - JSON text, pulled byte by byte (text_deserializer.h). Every error has a
//     position, nesting stops at 128 levels, an over-long array is "trailing
//     characters".
//
// Each read_* call consumes exactly one value, or fails; after a failure the
// deserializer must not be used again. Implementations never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/json/error.h"
#include "src/json/messages.h"
#include "src/json/value.h"

namespace holven::json {

class Deserializer;

// Member-by-member access to the object being read.
class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The key of the next member, or nothing after the last one.
  virtual Result<std::optional<std::string>, JsonError> next_key() = 0;
  // REQUIRES: next_key() just returned a key. Its value, to be read once.
  virtual Result<Deserializer*, JsonError> next_value() = 0;
};

// Element-by-element access to the array being read.
class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // The next element, to be read once before asking again; nullptr after
  // the last one.
  virtual Result<Deserializer*, JsonError> next_element() = 0;
};

class SeqVisitor {
 public:
  virtual ~SeqVisitor() = default;
  virtual Result<void, JsonError> visit_seq(SeqAccess& seq) = 0;
};

// A reader that accepts a record as an object or as an array of its fields.
class StructVisitor : public SeqVisitor {
 public:
  virtual Result<void, JsonError> visit_map(MapAccess& map) = 0;
};

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  // A JSON string; anything else is "invalid type: <found>, expected
  // <expected>".
  virtual Result<std::string, JsonError> read_string(std::string_view expected) = 0;
  // A JSON string that must be one of `words`; gives its index. Another
  // string is "unknown variant"; another kind of value an invalid type.
  virtual Result<std::size_t, JsonError> read_identifier(Words words, std::string_view expected) = 0;
  virtual Result<bool, JsonError> read_bool(std::string_view expected) = 0;
  // A non-negative integer up to `max`. A larger or negative integer is an
  // invalid value, a number with a fraction or exponent an invalid type.
  virtual Result<std::uint64_t, JsonError> read_unsigned(std::uint64_t max, std::string_view expected) = 0;
  // An integer from `min` to `max` (a process exit code). Outside that range
  // it is an invalid value, a number with a fraction or exponent an invalid
  // type.
  virtual Result<std::int64_t, JsonError> read_signed(std::int64_t min, std::int64_t max,
                                                      std::string_view expected) = 0;
  // Consumes the value and gives true when it is null; gives false and
  // consumes nothing otherwise (the reader of an optional value).
  virtual Result<bool, JsonError> read_null() = 0;
  // A value of a payload-free enumeration: its word as a string, or an
  // object with the word as its single member and a unit value.
  virtual Result<std::size_t, JsonError> read_unit_variant(Words words) = 0;
  // Reads any value and drops it.
  virtual Result<void, JsonError> skip() = 0;
  // Reads any value and keeps it, members in the order met.
  virtual Result<Value, JsonError> read_content() = 0;
  // An array, element by element; anything else is an invalid type.
  virtual Result<void, JsonError> read_seq(SeqVisitor& visitor, std::string_view expected) = 0;
  // An object (visit_map) or an array (visit_seq); anything else is an
  // invalid type.
  virtual Result<void, JsonError> read_struct(StructVisitor& visitor, std::string_view expected) = 0;
};

}  // namespace holven::json
