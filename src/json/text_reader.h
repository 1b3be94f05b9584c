// TextReader: the byte-level half of the JSON text reader. It walks one byte
// slice from the front, never backwards: whitespace, literals, numbers,
// strings, skipped values and the nesting budget. Record readers and
// document parsers are built on it (text_deserializer.h, document.h).
//
// Positions follow the reader whose messages this system reproduces: a
// "position" is the line and the count of bytes consumed on that line, a
// "peek position" the same one byte further (the byte that was looked at).
// Every error it makes carries one of the two.
//
// Nesting: each array or object entered costs one unit of a budget of 128;
// the 128th level is refused with "recursion limit exceeded".
//
// Not thread-safe; one reader per slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/json/error.h"
#include "src/json/value.h"

namespace holven::json {

enum class SyntaxError : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_error_text(SyntaxError e);

inline constexpr int kNestingLimit = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips space, tab, line feed and carriage return; returns the next byte
  // without consuming it, or nothing at the end.
  std::optional<char> skip_whitespace();
  std::optional<char> peek() const {
    if (index_ < text_.size()) return text_[index_];
    return std::nullopt;
  }
  void eat() { ++index_; }
  std::size_t offset() const { return index_; }

  JsonError error(SyntaxError e) const { return at(index_, std::string(syntax_error_text(e))); }
  JsonError peek_error(SyntaxError e) const { return at(peek_index(), std::string(syntax_error_text(e))); }
  // Gives a position-less error the current position.
  JsonError fix_position(JsonError e) const;

  // One nesting level more; refused past the limit (peek position).
  Result<void, JsonError> enter();
  void leave() { ++remaining_depth_; }

  // The rest of a literal whose first byte was eaten ("ull" of null).
  Result<void, JsonError> parse_ident(std::string_view rest);
  // A number whose leading '-' (if any) was eaten; `negative` says whether
  // there was one.
  Result<Number, JsonError> parse_number(bool negative);
  // A string whose opening quote was eaten, escapes resolved; refuses lone
  // surrogates and bytes that are not UTF-8.
  Result<std::string, JsonError> parse_string();
  // Skips any one value without building it or checking its strings'
  // contents, and without a nesting limit (it keeps its own stack).
  Result<void, JsonError> skip_value();

  // Moves to the next array element: false at the closing ']' (not eaten,
  // end_array reads it), else true with the element next. Every element but
  // the `first` needs a ',' before it.
  Result<bool, JsonError> next_element(bool first);
  // Reads the key of the next object member, or nothing at the closing '}'
  // (not eaten). Every member but the `first` needs a ',' before it; the
  // colon is left for parse_colon.
  Result<std::optional<std::string>, JsonError> next_key(bool first);

  // ']' ends the array (eaten); ',' then ']' is a trailing comma; anything
  // else is trailing characters.
  Result<void, JsonError> end_array();
  // '}' ends the object (eaten); otherwise as end_array.
  Result<void, JsonError> end_object();
  // Reads ':' between a key and its value.
  Result<void, JsonError> parse_colon();
  // Only whitespace may remain.
  Result<void, JsonError> end();

 private:
  JsonError at(std::size_t index, std::string message) const;
  std::size_t peek_index() const { return index_ + 1 < text_.size() ? index_ + 1 : text_.size(); }

  Result<std::uint16_t, JsonError> hex_escape();
  Result<void, JsonError> parse_escape(std::string& out);
  Result<void, JsonError> parse_unicode_escape(std::string& out);
  Result<void, JsonError> skip_string();
  Result<void, JsonError> skip_escape();
  Result<void, JsonError> skip_number();
  Result<void, JsonError> skip_scalar(char peeked);
  Result<void, JsonError> skip_member_key();
  Result<std::uint64_t, JsonError> integer_digits(bool* overflowed);
  Result<void, JsonError> fraction_and_exponent(std::size_t start, bool* is_float);
  Result<double, JsonError> float_of(std::size_t start, bool negative);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kNestingLimit;
};

}  // namespace holven::json
