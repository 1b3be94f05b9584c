// The fixed message forms of record readers, in the words of the JSON reader
// the records were first read with:
//
//   missing field `<key>`
//   duplicate field `<key>`
//   unknown field `<key>`, expected <allowed keys>
//   unknown variant `<word>`, expected <words>
//   invalid type: <found>, expected <expected>
//   invalid value: <found>, expected <expected>
//   invalid length <n>, expected <expected>
//
// <found> describes the value that was met: "null", "boolean `true`",
// "integer `3`", "floating point `1.5`", "string \"a\\\"b\"", "sequence",
// "map" (and "unit value" where a reader setting asks for it, "unit variant"
// for a bare word whose variant carries a payload).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/json/error.h"
#include "src/json/value.h"

namespace holven::json {

using Words = std::span<const std::string_view>;

// What a reader met, for an invalid-type or invalid-value message.
struct Found {
  enum class Kind : std::uint8_t { Null, UnitValue, Bool, Unsigned, Signed, Float, String, Sequence, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string text;

  static Found null() { return {}; }
  static Found unit_value() { return {Kind::UnitValue}; }
  static Found of_bool(bool b) { Found f{Kind::Bool}; f.boolean = b; return f; }
  static Found of_unsigned(std::uint64_t v) { Found f{Kind::Unsigned}; f.unsigned_value = v; return f; }
  static Found of_signed(std::int64_t v) { Found f{Kind::Signed}; f.signed_value = v; return f; }
  static Found of_float(double v) { Found f{Kind::Float}; f.float_value = v; return f; }
  static Found of_number(const Number& n);
  static Found of_string(std::string_view s) { Found f{Kind::String}; f.text = s; return f; }
  static Found sequence() { return {Kind::Sequence}; }
  static Found map() { return {Kind::Map}; }
  // A bare variant word where the variant needs its payload.
  static Found unit_variant() { return {Kind::UnitVariant}; }
  // The description of a held value; `null_as_unit` spells null "unit value".
  static Found of_value(const Value& v, bool null_as_unit = false);
};

std::string describe(const Found& found);

// A double as the reader prints it: shortest digits that read back to the
// same value, never an exponent, and ".0" when there is no fraction
// (1 -> "1.0", 1e3 -> "1000.0", 0.5 -> "0.5").
std::string format_float(double value);

// `text` between double quotes with quotes, backslashes and control
// characters escaped by backslash sequences (\" \\ \n \r \t \0 \u{1b}), and
// every other character that is not printable or that extends a grapheme
// (format, private-use, unassigned and separator characters other than the
// space; combining marks) as \u{hex}: "a\u{2028}b", "x\u{202e}gpj.exe".
std::string debug_quoted(std::string_view text);

// `a` alone; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(Words names);

JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_field(std::string_view key, Words expected);
JsonError unknown_variant(std::string_view word, Words expected);
JsonError invalid_type(const Found& found, std::string_view expected);
JsonError invalid_value(const Found& found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);

// A number read for a signed field: an integer from `min` to `max`; another
// integer is an invalid value, a fraction or exponent an invalid type.
Result<std::int64_t, JsonError> signed_in_range(const Number& n, std::int64_t min, std::int64_t max,
                                                std::string_view expected);

// "<n> element(s) in sequence", the expectation of an over-long array read
// from buffered content.
std::string elements_in_sequence(std::size_t n);

}  // namespace holven::json
