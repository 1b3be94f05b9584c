// The shared value rules of record fields, usable in every reading setting
// and as the `Reader` of json::field<>. Their expectations are the texts the
// page sees in refusals: "a string", "a boolean", "a sequence", and the
// integer type names "u8", "u16", "u32", "u64", "usize".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::json {

Result<std::string, JsonError> read_text(Deserializer& d);
Result<bool, JsonError> read_boolean(Deserializer& d);
Result<std::uint8_t, JsonError> read_u8(Deserializer& d);
Result<std::uint16_t, JsonError> read_u16(Deserializer& d);
Result<std::uint32_t, JsonError> read_u32(Deserializer& d);
Result<std::uint64_t, JsonError> read_u64(Deserializer& d);
// A size (the page size of a result request): 64 bits, named "usize".
Result<std::uint64_t, JsonError> read_usize(Deserializer& d);
// A signed 32-bit integer (an exit code), named "i32".
Result<std::int32_t, JsonError> read_i32(Deserializer& d);
// An array of strings; "a sequence" for another value, "a string" for an
// element that is not one.
Result<std::vector<std::string>, JsonError> read_text_list(Deserializer& d);

// null (or, in buffered content, a missing member) gives none; anything else
// is read by `Reader`.
template <auto Reader>
auto read_optional(Deserializer& d)
    -> Result<std::optional<typename decltype(Reader(std::declval<Deserializer&>()))::value_type>, JsonError> {
  using T = typename decltype(Reader(std::declval<Deserializer&>()))::value_type;
  HOLVEN_TRY_ASSIGN(bool is_null, d.read_null());
  if (is_null) return std::optional<T>();
  HOLVEN_TRY_ASSIGN(T value, Reader(d));
  return std::optional<T>(std::move(value));
}

inline Result<std::optional<std::string>, JsonError> read_optional_text(Deserializer& d) {
  return read_optional<read_text>(d);
}
inline Result<std::optional<bool>, JsonError> read_optional_boolean(Deserializer& d) {
  return read_optional<read_boolean>(d);
}
inline Result<std::optional<std::uint64_t>, JsonError> read_optional_u64(Deserializer& d) {
  return read_optional<read_u64>(d);
}
inline Result<std::optional<std::uint32_t>, JsonError> read_optional_u32(Deserializer& d) {
  return read_optional<read_u32>(d);
}
inline Result<std::optional<std::int32_t>, JsonError> read_optional_i32(Deserializer& d) {
  return read_optional<read_i32>(d);
}

// A payload-free enumeration given by its words in declared order: the word
// as a string, or an object whose single member is the word with a unit
// value (deserializer.h).
template <class Enum, const auto& Words>
Result<Enum, JsonError> read_word(Deserializer& d) {
  HOLVEN_TRY_ASSIGN(std::size_t index, d.read_unit_variant(Words));
  return static_cast<Enum>(index);
}

}  // namespace holven::json
