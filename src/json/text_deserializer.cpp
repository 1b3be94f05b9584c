/*
 * Reads typed values off JSON text one request at a time, pulling bytes through a shared
 * TextReader. A read peeks at the next byte after whitespace, decides from it whether the value
 * can fit, and then either consumes the value or turns the mismatch into an error. Arrays and
 * objects go to a visitor through a small access object that hands back this same deserializer, so
 * nested reads recurse on one cursor and one nesting budget. The order of calls therefore matters:
 * an element or value has to be read or skipped before the visitor asks for the next one.
 */
#include "src/json/text_deserializer.h"

#include "src/core/ascii.h"
#include "src/json/document.h"
#include "src/json/tree_deserializer.h"

namespace holven::json {
namespace {

// Lends the visitor the deserializer itself, standing on the next element. The pointer is
// borrowed, and asking again without consuming the element would find it where a ',' or ']' is
// due.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextDeserializer& de) : de_(de), reader_(de.reader()) {}

  Result<Deserializer*, JsonError> next_element() override {
    HOLVEN_TRY_ASSIGN(bool more, reader_.next_element(first_));
    // Null marks the end of the array. The ']' is still unread here; visit_container eats it
    // through end_array.
    if (!more) return static_cast<Deserializer*>(nullptr);
    first_ = false;
    return static_cast<Deserializer*>(&de_);
  }

 private:
  TextDeserializer& de_;
  TextReader& reader_;
  bool first_ = true;
};

// Alternates next_key and next_value over one object. next_key stops before the colon, so
// next_value has to follow it before the member's value can be read.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextDeserializer& de) : de_(de), reader_(de.reader()) {}

  Result<std::optional<std::string>, JsonError> next_key() override {
    HOLVEN_TRY_ASSIGN(std::optional<std::string> key, reader_.next_key(first_));
    if (key) first_ = false;
    return key;
  }

  Result<Deserializer*, JsonError> next_value() override {
    HOLVEN_TRY(reader_.parse_colon());
    return static_cast<Deserializer*>(&de_);
  }

 private:
  TextDeserializer& de_;
  TextReader& reader_;
  bool first_ = true;
};

// Gives a position-less error the reader's current position.
template <class T>
Result<T, JsonError> fixed(TextReader& reader, Result<T, JsonError> r) {
  // A success passes through untouched. Used for lookups that know the word but not the text it
  // came from.
  if (r.ok()) return r;
  return Err(reader.fix_position(std::move(r).error()));
}

}  // namespace

// The byte stays unread, so a caller that rejects it can still hand the whole value to
// peek_invalid_type.
Result<char, JsonError> TextDeserializer::peek_value() {
  std::optional<char> c = reader_.skip_whitespace();
  if (!c) return Err(reader_.peek_error(SyntaxError::EofWhileParsingValue));
  return *c;
}

// Expects the reader to stand on the first byte of the unexpected value, as peek_value leaves it.
// Scalars are consumed, so `true` at the start of a line where a string was wanted is reported at
// column 4. For an array or object nothing is eaten and the position stays before the bracket.
JsonError TextDeserializer::peek_invalid_type(std::string_view expected) {
  std::optional<char> peeked = reader_.peek();
  // The end of the text becomes '\0', which matches no branch below and ends as "expected value".
  char c = peeked ? *peeked : '\0';
  Found found;
  if (c == 'n' || c == 't' || c == 'f') {
    reader_.eat();
    auto ident = reader_.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!ident.ok()) return std::move(ident).error();
    found = c == 'n' ? Found::null() : Found::of_bool(c == 't');
  } else if (c == '-' || is_ascii_digit(c)) {
    if (c == '-') reader_.eat();
    auto number = reader_.parse_number(c == '-');
    if (!number.ok()) return std::move(number).error();
    found = Found::of_number(*number);
  } else if (c == '"') {
    reader_.eat();
    auto text = reader_.parse_string();
    if (!text.ok()) return std::move(text).error();
    found = Found::of_string(*text);
  } else if (c == '[') {
    found = Found::sequence();
  } else if (c == '{') {
    found = Found::map();
  } else {
    return reader_.peek_error(SyntaxError::ExpectedSomeValue);
  }
  return reader_.fix_position(invalid_type(found, expected));
}

Result<std::string, JsonError> TextDeserializer::read_string(std::string_view expected) {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  if (c != '"') return Err(peek_invalid_type(expected));
  reader_.eat();
  return reader_.parse_string();
}

Result<std::size_t, JsonError> TextDeserializer::read_identifier(Words words, std::string_view expected) {
  HOLVEN_TRY_ASSIGN(std::string word, read_string(expected));
  // The string, closing quote included, is consumed by now, so a lookup error is positioned right
  // after it.
  return fixed(reader_, variant_index(word, words));
}

Result<bool, JsonError> TextDeserializer::read_bool(std::string_view expected) {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  if (c != 't' && c != 'f') return Err(peek_invalid_type(expected));
  reader_.eat();
  // The first letter commits to a literal: `trve` is a syntax error here, not a type mismatch.
  HOLVEN_TRY(reader_.parse_ident(c == 't' ? "rue" : "alse"));
  return c == 't';
}

Result<std::uint64_t, JsonError> TextDeserializer::read_unsigned(std::uint64_t max, std::string_view expected) {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  // A '-' is let through although no negative can fit, so that -5 is reported as an invalid value
  // naming the number.
  if (c != '-' && !is_ascii_digit(c)) return Err(peek_invalid_type(expected));
  if (c == '-') reader_.eat();
  HOLVEN_TRY_ASSIGN(Number n, reader_.parse_number(c == '-'));
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      // With max 255, 255 is returned and 256 becomes an invalid value, positioned after its last
      // digit.
      if (n.as_unsigned() <= max) return n.as_unsigned();
      return Err(reader_.fix_position(invalid_value(Found::of_unsigned(n.as_unsigned()), expected)));
    case Number::Kind::Signed:
      return Err(reader_.fix_position(invalid_value(Found::of_signed(n.as_signed()), expected)));
    case Number::Kind::Float:
      // Floats are a type mismatch, not a range error. That covers 1.0, but also -0 and integers
      // beyond 64 bits, which parse_number holds as doubles.
      break;
  }
  return Err(reader_.fix_position(invalid_type(Found::of_float(n.as_float()), expected)));
}

Result<std::int64_t, JsonError> TextDeserializer::read_signed(std::int64_t min, std::int64_t max,
                                                               std::string_view expected) {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  if (c != '-' && !is_ascii_digit(c)) return Err(peek_invalid_type(expected));
  if (c == '-') reader_.eat();
  HOLVEN_TRY_ASSIGN(Number n, reader_.parse_number(c == '-'));
  // The bounds are checked on the parsed number, so the reader already stands behind it when an
  // error gets its position.
  auto value = signed_in_range(n, min, max, expected);
  if (!value.ok()) return Err(reader_.fix_position(std::move(value).error()));
  return value;
}

Result<bool, JsonError> TextDeserializer::read_null() {
  // Without an 'n', whitespace is the only thing consumed, so the caller can go on to read the
  // real value. The end of the text also answers false and is left for that next read to report.
  if (reader_.skip_whitespace() != 'n') return false;
  reader_.eat();
  HOLVEN_TRY(reader_.parse_ident("ull"));
  return true;
}

Result<void, JsonError> TextDeserializer::unit_value() {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  // Unlike read_null, anything but null is an error here.
  if (c != 'n') return Err(peek_invalid_type("unit"));
  reader_.eat();
  return reader_.parse_ident("ull");
}

// {"word": null}: the word must be the object's first and only member.
Result<std::size_t, JsonError> TextDeserializer::variant_object(Words words) {
  // Called before the brace is eaten, so the peek position of a nesting error falls on the brace.
  HOLVEN_TRY(reader_.enter());
  reader_.eat();
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  if (c == '}') return Err(reader_.peek_error(SyntaxError::ExpectedSomeValue));
  if (c != '"') return Err(reader_.peek_error(SyntaxError::KeyMustBeAString));
  reader_.eat();
  HOLVEN_TRY_ASSIGN(std::string word, reader_.parse_string());
  // The word is looked up before the colon and value are read, so an unknown word wins over a
  // malformed rest.
  HOLVEN_TRY_ASSIGN(std::size_t index, fixed(reader_, variant_index(word, words)));
  HOLVEN_TRY(reader_.parse_colon());
  HOLVEN_TRY(unit_value());
  reader_.leave();
  std::optional<char> end = reader_.skip_whitespace();
  if (!end) return Err(reader_.error(SyntaxError::EofWhileParsingObject));
  // A second member is refused here: in `{"a":null,"b":null}` the reader stops at the ',' and
  // reports "expected value".
  if (*end != '}') return Err(reader_.error(SyntaxError::ExpectedSomeValue));
  reader_.eat();
  return index;
}

// Accepts two spellings, `"word"` and `{"word": null}`. Other values, such as 5, give the syntax
// error "expected value" and not an invalid type.
Result<std::size_t, JsonError> TextDeserializer::read_unit_variant(Words words) {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  if (c == '{') return variant_object(words);
  if (c != '"') return Err(reader_.peek_error(SyntaxError::ExpectedSomeValue));
  reader_.eat();
  HOLVEN_TRY_ASSIGN(std::string word, reader_.parse_string());
  return fixed(reader_, variant_index(word, words));
}

Result<void, JsonError> TextDeserializer::skip() { return reader_.skip_value(); }

Result<Value, JsonError> TextDeserializer::read_content() { return read_value(reader_, ObjectMembers::KeepAll); }

// The members or elements, then the closing bracket. An error of the
// visitor wins over one of the closing bracket and is positioned after the
// attempt to close.
Result<void, JsonError> TextDeserializer::visit_container(char open, StructVisitor* map_visitor,
                                                          SeqVisitor* seq_visitor) {
  // `open` decides which visitor is used; the other pointer may be null. The opening bracket must
  // still be unread.
  HOLVEN_TRY(reader_.enter());
  reader_.eat();
  Result<void, JsonError> visited;
  if (open == '{') {
    TextMapAccess map(*this);
    visited = map_visitor->visit_map(map);
  } else {
    TextSeqAccess seq(*this);
    visited = seq_visitor->visit_seq(seq);
  }
  // Runs whether or not the visitor succeeded, giving back the level taken by enter.
  reader_.leave();
  // A visitor that stops early leaves a ',' or an element behind, which makes this call fail. When
  // `{"a":1}` lacks a required field, the brace is eaten first and the visitor's error lands at
  // column 7.
  Result<void, JsonError> closed = open == '{' ? reader_.end_object() : reader_.end_array();
  if (!visited.ok()) return Err(reader_.fix_position(std::move(visited).error()));
  return closed;
}

Result<void, JsonError> TextDeserializer::read_seq(SeqVisitor& visitor, std::string_view expected) {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  if (c != '[') return Err(peek_invalid_type(expected));
  return visit_container('[', nullptr, &visitor);
}

Result<void, JsonError> TextDeserializer::read_struct(StructVisitor& visitor, std::string_view expected) {
  HOLVEN_TRY_ASSIGN(char c, peek_value());
  // A record may also be written as an array; the struct visitor is then used through its
  // SeqVisitor side.
  if (c == '[') return visit_container('[', nullptr, &visitor);
  if (c == '{') return visit_container('{', &visitor, nullptr);
  return Err(peek_invalid_type(expected));
}

}  // namespace holven::json
