// Value: one JSON value held in memory. Numbers keep what their lexeme was:
// a non-negative integer is an unsigned 64-bit number, a negative one a
// signed 64-bit number, and anything written with a fraction or an exponent,
// or an integer too large for 64 bits, a double. Readers tell these apart in
// their messages ("integer `3`" against "floating point `3.0`").
//
// An object is a list of members. How it was built decides its order:
//   - `Value::object(...)`, `insert` and `parse_value` keep one member per key
//     (the last one wins) in ascending byte order of the keys, the way a
//     parsed command argument is visited;
//   - `parse_document` and buffered record content keep the members in the
//     order they were met (`push_member`).
//
// A Value is a plain value type; share it as you would share a std::string.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace holven::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A JSON number as the reader met it.
class Number {
 public:
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };

  static Number from_unsigned(std::uint64_t v) { return Number(Kind::Unsigned, v, 0, 0.0); }
  // A negative integer. REQUIRES: v < 0
  static Number from_signed(std::int64_t v) { return Number(Kind::Signed, 0, v, 0.0); }
  static Number from_float(double v) { return Number(Kind::Float, 0, 0, v); }

  Kind kind() const { return kind_; }
  std::uint64_t as_unsigned() const { return u_; }
  std::int64_t as_signed() const { return i_; }
  double as_float() const { return f_; }

  bool operator==(const Number&) const = default;

 private:
  Number(Kind k, std::uint64_t u, std::int64_t i, double f) : kind_(k), u_(u), i_(i), f_(f) {}

  Kind kind_;
  std::uint64_t u_;
  std::int64_t i_;
  double f_;
};

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(n) {}
  Value(std::uint64_t n) : v_(Number::from_unsigned(n)) {}
  Value(int n) : v_(n < 0 ? Number::from_signed(n) : Number::from_unsigned(static_cast<std::uint64_t>(n))) {}
  Value(std::int64_t n) : v_(n < 0 ? Number::from_signed(n) : Number::from_unsigned(static_cast<std::uint64_t>(n))) {}
  Value(double d) : v_(Number::from_float(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}

  // An object with one member per key, in ascending key order; for a key given
  // twice the last value wins.
  static Value object(std::initializer_list<Member> members = {});
  static Value array(std::initializer_list<Value> elements = {}) { return Value(Array(elements)); }
  // An object holding `members` as given (order and repetitions kept).
  static Value object_in_order(Object members);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // REQUIRES: the matching is_*() holds.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The value of the first member named `key`, or nullptr (also when this is
  // not an object).
  const Value* find(std::string_view key) const;

  // REQUIRES: is_object(). Sets `key` keeping one member per key in ascending
  // key order (replaces an existing member's value).
  void insert(std::string key, Value value);
  // REQUIRES: is_object(). Appends a member as met, without any check.
  void push_member(std::string key, Value value);

  bool operator==(const Value&) const = default;

 private:
  explicit Value(Object o) : v_(std::move(o)) {}

  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace holven::json
