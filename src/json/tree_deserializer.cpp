/*
 * Answers typed reads from a Value already in memory: a read checks the type of the value pointed
 * at, then returns its content or an error built from the caller's expected text. Arrays and
 * objects go to a visitor through an access object, which owns one child TreeDeserializer and
 * points it at one element or member after another. The child takes over the parent's setting and
 * null spelling, so nested records follow the same rules at every depth. Nothing is consumed by a
 * read; only the access objects keep a position.
 */
#include "src/json/tree_deserializer.h"

namespace holven::json {
namespace {

// Hands out the elements of an array one by one, counting what was taken.
class TreeSeqAccess final : public SeqAccess {
 public:
  // The child needs some value to point at from the start; kNull serves for an empty array, where
  // front() would be undefined.
  TreeSeqAccess(const Array& elements, const TreeDeserializer& parent)
      : elements_(elements), element_(elements.empty() ? kNull : elements.front(), parent.setting(),
                                      parent.null_as_unit()) {}

  // Each call returns the same child, pointed at the next element, so an element must be read
  // before asking for another. A null pointer marks the end.
  Result<Deserializer*, JsonError> next_element() override {
    if (taken_ == elements_.size()) return static_cast<Deserializer*>(nullptr);
    element_.reset(elements_[taken_++]);
    return static_cast<Deserializer*>(&element_);
  }
  std::size_t taken() const { return taken_; }

 private:
  // Static, because the child keeps a pointer to it rather than a copy.
  static inline const Value kNull{};
  const Array& elements_;
  TreeDeserializer element_;
  std::size_t taken_ = 0;
};

class TreeMapAccess final : public MapAccess {
 public:
  TreeMapAccess(const Object& members, const TreeDeserializer& parent)
      : members_(members), value_(kNull, parent.setting(), parent.null_as_unit()) {}

  // Points the child at the member's value before moving on, so next_value() belongs to the key
  // returned last. A value the visitor does not read is passed over by the next call.
  Result<std::optional<std::string>, JsonError> next_key() override {
    if (next_ == members_.size()) return std::optional<std::string>();
    value_.reset(members_[next_].second);
    return std::optional<std::string>(members_[next_++].first);
  }
  Result<Deserializer*, JsonError> next_value() override { return static_cast<Deserializer*>(&value_); }

 private:
  static inline const Value kNull{};
  const Object& members_;
  TreeDeserializer value_;
  std::size_t next_ = 0;
};

}  // namespace

Result<std::size_t, JsonError> variant_index(std::string_view word, Words words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return Err(unknown_variant(word, words));
}

JsonError TreeDeserializer::wrong_type(std::string_view expected) const {
  return invalid_type(Found::of_value(*value_, null_as_unit_), expected);
}

Result<std::string, JsonError> TreeDeserializer::read_string(std::string_view expected) {
  if (!value_->is_string()) return Err(wrong_type(expected));
  return value_->as_string();
}

Result<std::size_t, JsonError> TreeDeserializer::read_identifier(Words words, std::string_view expected) {
  if (!value_->is_string()) return Err(wrong_type(expected));
  return variant_index(value_->as_string(), words);
}

Result<bool, JsonError> TreeDeserializer::read_bool(std::string_view expected) {
  if (!value_->is_bool()) return Err(wrong_type(expected));
  return value_->as_bool();
}

// With max 255, 200 is returned, while 300 and -1 are invalid values. 3.0 is an invalid type: a
// float is refused even when it is whole.
Result<std::uint64_t, JsonError> TreeDeserializer::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (!value_->is_number()) return Err(wrong_type(expected));
  const Number& n = value_->as_number();
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      if (n.as_unsigned() > max) return Err(invalid_value(Found::of_unsigned(n.as_unsigned()), expected));
      return n.as_unsigned();
    // Number holds only negative integers as Signed, so no value of this kind can fit an unsigned
    // range.
    case Number::Kind::Signed:
      return Err(invalid_value(Found::of_signed(n.as_signed()), expected));
    case Number::Kind::Float:
      break;
  }
  return Err(invalid_type(Found::of_float(n.as_float()), expected));
}

Result<std::int64_t, JsonError> TreeDeserializer::read_signed(std::int64_t min, std::int64_t max,
                                                               std::string_view expected) {
  if (!value_->is_number()) return Err(wrong_type(expected));
  return signed_in_range(value_->as_number(), min, max, expected);
}

// A value other than null gives false, not an error, and stays in place for the read that follows.
Result<bool, JsonError> TreeDeserializer::read_null() { return value_->is_null(); }

Result<void, JsonError> TreeDeserializer::read_unit_value(const Value& value) const {
  if (value.is_null()) return {};
  // Only buffered content lets an empty object stand for unit; a parsed value must be null.
  if (setting_ == TreeSetting::BufferedContent && value.is_object() && value.as_object().empty()) return {};
  return Err(invalid_type(Found::of_value(value, null_as_unit_), "unit"));
}

// Accepts "name" or {"name": null}, and returns the position of the name in words.
Result<std::size_t, JsonError> TreeDeserializer::read_unit_variant(Words words) {
  if (value_->is_string()) return variant_index(value_->as_string(), words);
  if (!value_->is_object()) return Err(wrong_type("string or map"));
  const Object& members = value_->as_object();
  // Refuses the empty object too, which makes front() valid below.
  if (members.size() != 1) return Err(invalid_value(Found::map(), "map with a single key"));
  // The name is looked up before its value is checked, so an unknown name is the error reported
  // when both are wrong.
  HOLVEN_TRY_ASSIGN(std::size_t index, variant_index(members.front().first, words));
  HOLVEN_TRY(read_unit_value(members.front().second));
  return index;
}

// The value is held whole in memory, so there is no input to move past.
Result<void, JsonError> TreeDeserializer::skip() { return {}; }

Result<Value, JsonError> TreeDeserializer::read_content() { return *value_; }

// The visitor's own error comes first; after it succeeds, elements it never asked for are an
// error. If it takes 3 of 5, both settings report length 5, but only buffered content names the 3
// taken in its expected text.
Result<void, JsonError> TreeDeserializer::visit_elements(const Array& elements, SeqVisitor& visitor) {
  TreeSeqAccess seq(elements, *this);
  HOLVEN_TRY(visitor.visit_seq(seq));
  if (seq.taken() == elements.size()) return {};
  if (setting_ == TreeSetting::ParsedValue) return Err(invalid_length(elements.size(), "fewer elements in array"));
  return Err(invalid_length(elements.size(), elements_in_sequence(seq.taken())));
}

Result<void, JsonError> TreeDeserializer::read_seq(SeqVisitor& visitor, std::string_view expected) {
  if (!value_->is_array()) return Err(wrong_type(expected));
  return visit_elements(value_->as_array(), visitor);
}

// A record may also come as an array, its elements handed over by position. Only that form is
// checked for leftovers here; for an object, unknown or missing keys are left to the visitor.
Result<void, JsonError> TreeDeserializer::read_struct(StructVisitor& visitor, std::string_view expected) {
  if (value_->is_array()) return visit_elements(value_->as_array(), visitor);
  if (!value_->is_object()) return Err(wrong_type(expected));
  TreeMapAccess map(value_->as_object(), *this);
  return visitor.visit_map(map);
}

}  // namespace holven::json
