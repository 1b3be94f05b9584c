/*
 * Walks a single cursor over the text and either builds what it finds (parse_*) or checks and
 * discards it (skip_*). Containers are read in steps: the caller enters a level, eats the bracket,
 * moves along with next_element, or with next_key and parse_colon, then leaves the level and calls
 * end_array or end_object. The cursor stays where a failure was noticed, and errors take their
 * position from it. Whether a byte is eaten before error() or merely looked at before peek_error()
 * is therefore part of the result.
 */
#include "src/json/text_reader.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "src/core/ascii.h"
#include "src/json/utf8.h"

namespace holven::json {

std::string_view syntax_error_text(SyntaxError e) {
  switch (e) {
    case SyntaxError::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxError::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxError::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxError::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxError::ExpectedColon: return "expected `:`";
    case SyntaxError::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxError::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxError::ExpectedSomeIdent: return "expected ident";
    case SyntaxError::ExpectedSomeValue: return "expected value";
    case SyntaxError::InvalidEscape: return "invalid escape";
    case SyntaxError::InvalidNumber: return "invalid number";
    case SyntaxError::NumberOutOfRange: return "number out of range";
    case SyntaxError::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxError::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::KeyMustBeAString: return "key must be a string";
    case SyntaxError::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxError::TrailingComma: return "trailing comma";
    case SyntaxError::TrailingCharacters: return "trailing characters";
    case SyntaxError::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    // Handled after the switch, so the function returns a text on all paths while the switch needs
    // no default.
    case SyntaxError::RecursionLimitExceeded: break;
  }
  return "recursion limit exceeded";
}

namespace {


// Expects a code point up to 0x10FFFF that is not a surrogate; parse_unicode_escape sees to both.
// For 0xE9 the second branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that it cannot be confused with a digit value of 0 to 15.
  return -1;
}

// Whether a number lexeme that did not fit a double is too large (rather
// than too small): the decimal exponent of its first non-zero digit.
bool lexeme_overflows(std::string_view lexeme) {
  std::size_t e = lexeme.find_first_of("eE");
  std::string_view mantissa = lexeme.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = lexeme.substr(e + 1);
    bool negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    for (char c : exp) {
      // Further digits are dropped once the exponent reaches a billion. That is far outside a
      // double's range, and it keeps the long long from overflowing on a long run of digits.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  long long int_digits = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
  long long position = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    // For "0.001e400" there is 1 integer digit and 3 zeros come before the '1', so 1 - 1 - 3 + 400
    // = 397: too large. For "1e-400" the sum is -400: too small.
    if (c != '0') return int_digits - 1 - position + exponent >= 0;
    ++position;
  }
  // A mantissa of nothing but zeros is zero whatever its exponent.
  return false;
}

}  // namespace

JsonError TextReader::at(std::size_t index, std::string message) const {
  std::string_view before = text_.substr(0, index);
  std::size_t last_newline = before.rfind('\n');
  std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i) {
    if (text_[i] == '\n') ++line;
  }
  return JsonError{std::move(message), line, index - start_of_line};
}

JsonError TextReader::fix_position(JsonError e) const {
  // A position set deeper down is kept, so an error passing out through enclosing containers still
  // points at its origin.
  if (e.has_position()) return e;
  return at(index_, std::move(e.message));
}

std::optional<char> TextReader::skip_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

Result<void, JsonError> TextReader::enter() {
  // The budget starts at 128 and is lowered before the test, so 127 nested levels pass and the
  // next one reaches zero. An entered level is given back with leave.
  if (--remaining_depth_ == 0) return Err(peek_error(SyntaxError::RecursionLimitExceeded));
  return {};
}

Result<void, JsonError> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingValue));
    // The byte is eaten before it is compared, so the error position counts the wrong byte: `nul1`
    // fails at column 4. What follows a complete literal is not looked at; the `x` of `nullx` is
    // left for the next read.
    char c = text_[index_++];
    if (c != expected) return Err(error(SyntaxError::ExpectedSomeIdent));
  }
  return {};
}

// Digits of an integer part; sets *overflowed (and consumes the remaining
// digits) when they do not fit 64 bits.
Result<std::uint64_t, JsonError> TextReader::integer_digits(bool* overflowed) {
  *overflowed = false;
  if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingValue));
  char first = text_[index_++];
  if (first == '0') {
    // A leading zero must stand alone: `0` and `0.5` pass, `01` is refused.
    if (index_ < text_.size() && is_ascii_digit(text_[index_])) return Err(peek_error(SyntaxError::InvalidNumber));
    return std::uint64_t{0};
  }
  if (!is_ascii_digit(first)) return Err(error(SyntaxError::InvalidNumber));
  std::uint64_t value = static_cast<std::uint64_t>(first - '0');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (index_ < text_.size() && is_ascii_digit(text_[index_])) {
    auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
    // Tests value * 10 + digit > kMax without computing the overflowing product. With value
    // 1844674407370955161, a next digit of 5 still fits exactly, while for 6 the bound drops to
    // 1844674407370955160 and the number overflows.
    if (value > (kMax - digit) / 10) {
      *overflowed = true;
      while (index_ < text_.size() && is_ascii_digit(text_[index_])) ++index_;
      // The value is incomplete at this point. parse_number sees the flag and converts the whole
      // lexeme as a double instead.
      return value;
    }
    value = value * 10 + digit;
    ++index_;
  }
  return value;
}

// Checks the grammar and moves the cursor without computing a value; float_of later converts the
// text from `start` up to the cursor.
Result<void, JsonError> TextReader::fraction_and_exponent(std::size_t start, bool* is_float) {
  if (peek() == '.') {
    *is_float = true;
    ++index_;
    std::size_t digits = 0;
    while (index_ < text_.size() && is_ascii_digit(text_[index_])) ++index_, ++digits;
    // At least one digit must follow the point. `1.` at the end of the text is an EOF error, `1.x`
    // an invalid number.
    if (digits == 0) {
      return Err(peek_error(index_ < text_.size() ? SyntaxError::InvalidNumber : SyntaxError::EofWhileParsingValue));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    *is_float = true;
    // Taken before the 'e' is eaten, so the slice holds the mantissa alone and exponent digits
    // cannot make it look non-zero.
    const bool zero_mantissa = text_.substr(start, index_ - start).find_first_of("123456789") == std::string_view::npos;
    ++index_;
    const bool negative_exponent = peek() == '-';
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingValue));
    char first = text_[index_++];
    if (!is_ascii_digit(first)) return Err(error(SyntaxError::InvalidNumber));
    // The exponent is held in 32 bits. A positive one that outgrows them
    // cannot give a finite number unless the mantissa is zero, and is refused
    // right after the digit that takes it past the limit; a negative one (or
    // one over a zero mantissa) just gives zero.
    std::int64_t exponent = first - '0';
    bool saturated = false;
    while (index_ < text_.size() && is_ascii_digit(text_[index_])) {
      int digit = text_[index_++] - '0';
      // The remaining digits are still consumed, so the cursor ends behind the whole number, but
      // they no longer add to the exponent.
      if (saturated) continue;
      exponent = exponent * 10 + digit;
      // `1e2147483648` is refused here. A smaller excess such as `1e400` passes and is caught in
      // float_of.
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        if (!negative_exponent && !zero_mantissa) return Err(error(SyntaxError::NumberOutOfRange));
        saturated = true;
      }
    }
  }
  return {};
}

Result<double, JsonError> TextReader::float_of(std::size_t start, bool negative) {
  std::string_view lexeme = text_.substr(start, index_ - start);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports the same code for too large and too small and leaves `value` unset, so
    // the lexeme itself has to tell them apart: `1e400` is an error, `1e-400` becomes zero.
    if (lexeme_overflows(lexeme)) return Err(error(SyntaxError::NumberOutOfRange));
    value = 0.0;
  }
  return negative ? -value : value;
}

Result<Number, JsonError> TextReader::parse_number(bool negative) {
  std::size_t start = index_;
  bool overflowed = false;
  HOLVEN_TRY_ASSIGN(std::uint64_t significand, integer_digits(&overflowed));
  // An integer too long for 64 bits, such as 18446744073709551616, becomes a double even without a
  // point or exponent.
  bool is_float = overflowed;
  HOLVEN_TRY(fraction_and_exponent(start, &is_float));
  if (is_float) {
    HOLVEN_TRY_ASSIGN(double value, float_of(start, negative));
    return Number::from_float(value);
  }
  if (!negative) return Number::from_unsigned(significand);
  // Two's complement negation; what does not come out negative (-0, and
  // magnitudes beyond the signed range) is held as a double.
  auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  // A significand of 5 wraps around to -5, and 9223372036854775808 gives the lowest signed value,
  // which still counts as negative. One more than that wraps to a positive number and takes the
  // double path, as 0 does.
  if (neg >= 0) return Number::from_float(-static_cast<double>(significand));
  return Number::from_signed(neg);
}

Result<std::uint16_t, JsonError> TextReader::hex_escape() {
  // With fewer than four bytes left the cursor jumps to the end, so the error is positioned at the
  // end of the text even if one of those bytes is not a hex digit.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return Err(error(SyntaxError::EofWhileParsingString));
  }
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    // Digits are read one at a time: the error lies right after the first
    // one that is not hex.
    int h = hex_value(text_[index_++]);
    if (h < 0) return Err(error(SyntaxError::InvalidEscape));
    value = static_cast<std::uint16_t>((value << 4) | h);
  }
  return value;
}

Result<void, JsonError> TextReader::parse_unicode_escape(std::string& out) {
  HOLVEN_TRY_ASSIGN(std::uint16_t n, hex_escape());
  // A low surrogate cannot come first; it is accepted below as the second half of a pair.
  if (n >= 0xDC00 && n <= 0xDFFF) return Err(error(SyntaxError::LoneLeadingSurrogateInHexEscape));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingString));
    if (text_[index_++] != expected) return Err(error(SyntaxError::UnexpectedEndOfHexEscape));
  }
  HOLVEN_TRY_ASSIGN(std::uint16_t low, hex_escape());
  if (low < 0xDC00 || low > 0xDFFF) return Err(error(SyntaxError::LoneLeadingSurrogateInHexEscape));
  append_utf8(out, ((static_cast<std::uint32_t>(n) - 0xD800) << 10 | (low - 0xDC00u)) + 0x10000);
  return {};
}

// Called with the backslash already eaten; appends the resolved character to `out`.
Result<void, JsonError> TextReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingString));
  char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return parse_unicode_escape(out);
    default: return Err(error(SyntaxError::InvalidEscape));
  }
  return {};
}

Result<std::string, JsonError> TextReader::parse_string() {
  std::string out;
  // `start` marks the beginning of a run without escapes, which is copied in one piece at the next
  // quote or backslash. For `ab\ncd"` the appends are "ab", the line feed from parse_escape, then
  // "cd".
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
           static_cast<unsigned char>(text_[index_]) >= 0x20) {
      ++index_;
    }
    if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingString));
    char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // Checked once on the finished string, after the closing quote is eaten, so the error points
      // behind the string and not at the bad byte.
      if (!is_valid_utf8(out)) return Err(error(SyntaxError::InvalidUnicodeCodePoint));
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      HOLVEN_TRY(parse_escape(out));
      // The next run begins behind the escape; otherwise its raw text would be copied as well.
      start = index_;
      continue;
    }
    // The control byte is eaten first so that the error position counts it.
    ++index_;
    return Err(error(SyntaxError::ControlCharacterWhileParsingString));
  }
}

Result<void, JsonError> TextReader::skip_escape() {
  if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingString));
  char c = text_[index_++];
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      HOLVEN_TRY(hex_escape());
      return {};
    }
    default:
      return Err(error(SyntaxError::InvalidEscape));
  }
}

// Finds the closing quote by the same rules as parse_string but builds nothing and does not check
// for UTF-8. Escapes must still be stepped over, or the quote in `\"` would end the string.
Result<void, JsonError> TextReader::skip_string() {
  for (;;) {
    while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
           static_cast<unsigned char>(text_[index_]) >= 0x20) {
      ++index_;
    }
    if (index_ >= text_.size()) return Err(error(SyntaxError::EofWhileParsingString));
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    // Unlike in parse_string, the control byte stays unread, so the error position lies before it.
    if (c != '\\') return Err(error(SyntaxError::ControlCharacterWhileParsingString));
    ++index_;
    HOLVEN_TRY(skip_escape());
  }
}

// Follows the grammar of parse_number but computes nothing, so there is no range check: `1e999`
// can be skipped although it cannot be parsed. A leading '-' must already be eaten.
Result<void, JsonError> TextReader::skip_number() {
  // The end of the text reads as '\0', which is no digit, so a lone '-' gives "invalid number"
  // here and not an EOF error.
  char first = index_ < text_.size() ? text_[index_] : '\0';
  if (index_ < text_.size()) ++index_;
  if (first == '0') {
    if (index_ < text_.size() && is_ascii_digit(text_[index_])) return Err(peek_error(SyntaxError::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (index_ < text_.size() && is_ascii_digit(text_[index_])) ++index_;
  } else {
    return Err(error(SyntaxError::InvalidNumber));
  }
  if (peek() == '.') {
    ++index_;
    std::size_t digits = 0;
    while (index_ < text_.size() && is_ascii_digit(text_[index_])) ++index_, ++digits;
    if (digits == 0) return Err(peek_error(SyntaxError::InvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    char c = index_ < text_.size() ? text_[index_] : '\0';
    if (index_ < text_.size()) ++index_;
    if (!is_ascii_digit(c)) return Err(error(SyntaxError::InvalidNumber));
    while (index_ < text_.size() && is_ascii_digit(text_[index_])) ++index_;
  }
  return {};
}

Result<void, JsonError> TextReader::skip_scalar(char peeked) {
  switch (peeked) {
    case 'n': ++index_; return parse_ident("ull");
    case 't': ++index_; return parse_ident("rue");
    case 'f': ++index_; return parse_ident("alse");
    case '-': ++index_; return skip_number();
    case '"': ++index_; return skip_string();
    default: break;
  }
  // The digit is left unread because skip_number needs to see it: a first '0' is treated
  // differently from 1 to 9.
  if (is_ascii_digit(peeked)) return skip_number();
  return Err(peek_error(SyntaxError::ExpectedSomeValue));
}

// A member's key and its colon, inside an object being skipped.
Result<void, JsonError> TextReader::skip_member_key() {
  // Used after '{' and after a comma, when a closing brace has been ruled out or is not allowed.
  // The '}' of `{"a":1,}` therefore fails as "key must be a string".
  std::optional<char> c = skip_whitespace();
  if (!c) return Err(peek_error(SyntaxError::EofWhileParsingObject));
  if (*c != '"') return Err(peek_error(SyntaxError::KeyMustBeAString));
  ++index_;
  HOLVEN_TRY(skip_string());
  return parse_colon();
}

// Iterative, with the open arrays and objects on a stack of their opening
// bytes, so that a deeply nested value cannot exhaust the call stack.
Result<void, JsonError> TextReader::skip_value() {
  // `open` holds the containers around the current one, one byte per level, while `frame` is the
  // container being worked on. In `[1,{}]` the '[' is pushed before the 1, popped to look for a
  // comma, pushed again before the '{', and popped once more when the '}' closes.
  std::string open;
  for (;;) {
    std::optional<char> c = skip_whitespace();
    if (!c) return Err(peek_error(SyntaxError::EofWhileParsingValue));
    char frame = '\0';
    bool accept_comma = true;
    if (*c == '[' || *c == '{') {
      frame = *c;
      ++index_;
      // Directly after an opening bracket a closing one is allowed but a comma is not.
      accept_comma = false;
    } else {
      HOLVEN_TRY(skip_scalar(*c));
      // A scalar outside a container is the whole value. Whatever follows it is left to the
      // caller.
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
    }
    // Close every container that ends here; stop before the next element.
    for (;;) {
      std::optional<char> next = skip_whitespace();
      if (!next) {
        return Err(peek_error(frame == '[' ? SyntaxError::EofWhileParsingList : SyntaxError::EofWhileParsingObject));
      }
      if (*next == ',' && accept_comma) {
        ++index_;
        break;
      }
      bool closes = (*next == ']' && frame == '[') || (*next == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) {
          return Err(peek_error(frame == '[' ? SyntaxError::ExpectedListCommaOrEnd
                                             : SyntaxError::ExpectedObjectCommaOrEnd));
        }
        // The container was just opened and is not empty, so the cursor stands on its first
        // element or key.
        break;
      }
      ++index_;
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      // The container just closed was itself an element of `frame`, so a comma may follow now.
      accept_comma = true;
    }
    // In an object the key and colon are passed here, so the outer loop starts on a value in both
    // kinds of container.
    if (frame == '{') HOLVEN_TRY(skip_member_key());
    open.push_back(frame);
  }
}

Result<bool, JsonError> TextReader::next_element(bool first) {
  std::optional<char> c = skip_whitespace();
  if (!c) return Err(peek_error(SyntaxError::EofWhileParsingList));
  if (*c == ']') return false;
  // Whatever stands here is taken for an element; a stray ',' as in `[,1]` is left for the
  // element's own read to refuse.
  if (first) return true;
  if (*c != ',') return Err(peek_error(SyntaxError::ExpectedListCommaOrEnd));
  eat();
  std::optional<char> next = skip_whitespace();
  if (!next) return Err(peek_error(SyntaxError::EofWhileParsingValue));
  // After a comma an element is required, so `[1,]` fails here instead of ending the array.
  if (*next == ']') return Err(peek_error(SyntaxError::TrailingComma));
  return true;
}

Result<std::optional<std::string>, JsonError> TextReader::next_key(bool first) {
  std::optional<char> c = skip_whitespace();
  if (!c) return Err(peek_error(SyntaxError::EofWhileParsingObject));
  // The '}' is accepted before the comma check, so an empty object and the end after a member take
  // the same path.
  if (*c == '}') return std::optional<std::string>();
  if (!first) {
    if (*c != ',') return Err(peek_error(SyntaxError::ExpectedObjectCommaOrEnd));
    eat();
    c = skip_whitespace();
    if (!c) return Err(peek_error(SyntaxError::EofWhileParsingValue));
    if (*c == '}') return Err(peek_error(SyntaxError::TrailingComma));
  }
  // Reached by the first key directly and by later ones once their comma is eaten.
  if (*c != '"') return Err(peek_error(SyntaxError::KeyMustBeAString));
  eat();
  HOLVEN_TRY_ASSIGN(std::string key, parse_string());
  return std::optional<std::string>(std::move(key));
}

Result<void, JsonError> TextReader::end_array() {
  std::optional<char> c = skip_whitespace();
  if (!c) return Err(peek_error(SyntaxError::EofWhileParsingList));
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') {
    // The comma is eaten to see what follows it: ']' makes it a trailing comma, anything else
    // trailing characters. Both are errors, so the cursor need not go back.
    ++index_;
    if (skip_whitespace() == ']') return Err(peek_error(SyntaxError::TrailingComma));
  }
  return Err(peek_error(SyntaxError::TrailingCharacters));
}

Result<void, JsonError> TextReader::end_object() {
  std::optional<char> c = skip_whitespace();
  if (!c) return Err(peek_error(SyntaxError::EofWhileParsingObject));
  if (*c == '}') {
    ++index_;
    return {};
  }
  // Nothing past the comma is looked at, so it counts as a trailing comma even if another member
  // follows, as happens when a visitor stops early.
  if (*c == ',') return Err(peek_error(SyntaxError::TrailingComma));
  return Err(peek_error(SyntaxError::TrailingCharacters));
}

Result<void, JsonError> TextReader::parse_colon() {
  std::optional<char> c = skip_whitespace();
  // A key was read just before, so running out of text here is reported as an unfinished object.
  if (!c) return Err(peek_error(SyntaxError::EofWhileParsingObject));
  if (*c != ':') return Err(peek_error(SyntaxError::ExpectedColon));
  ++index_;
  return {};
}

Result<void, JsonError> TextReader::end() {
  // Tests whether a byte was found, not its value, so a NUL byte counts as trailing characters
  // too.
  if (skip_whitespace()) return Err(peek_error(SyntaxError::TrailingCharacters));
  return {};
}

}  // namespace holven::json
