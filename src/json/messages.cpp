/*
 * Turns what a reader met into the text of a JSON error. A value is first captured as a Found,
 * whose kind tells describe which of its fields to read, and invalid_type and invalid_value join
 * that description to the expectation. Floating point values go through format_float and strings
 * through debug_quoted, so both are spelled the same way in every description. signed_in_range
 * checks a number against bounds and picks between the two error forms itself. The functions share
 * no mutable state, so they can be called in any order.
 */
#include "src/json/messages.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <system_error>

namespace holven::json {

Found Found::of_number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::Unsigned: return of_unsigned(n.as_unsigned());
    case Number::Kind::Signed: return of_signed(n.as_signed());
    case Number::Kind::Float: break;
  }
  return of_float(n.as_float());
}

// The null_as_unit flag changes only the wording for null. Strings are copied whole into the
// result, while arrays and objects are named by kind without their contents.
Found Found::of_value(const Value& v, bool null_as_unit) {
  switch (v.type()) {
    case Value::Type::Null: return null_as_unit ? unit_value() : null();
    case Value::Type::Bool: return of_bool(v.as_bool());
    case Value::Type::Number: return of_number(v.as_number());
    case Value::Type::String: return of_string(v.as_string());
    case Value::Type::Array: return sequence();
    case Value::Type::Object: break;
  }
  return map();
}

// Only the field that belongs to the kind is read; the others hold their defaults. Map leaves the
// switch so that the function ends in a return.
std::string describe(const Found& found) {
  switch (found.kind) {
    case Found::Kind::Null: return "null";
    case Found::Kind::UnitValue: return "unit value";
    case Found::Kind::Bool: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Found::Kind::Unsigned: return "integer `" + std::to_string(found.unsigned_value) + "`";
    case Found::Kind::Signed: return "integer `" + std::to_string(found.signed_value) + "`";
    case Found::Kind::Float: return "floating point `" + format_float(found.float_value) + "`";
    case Found::Kind::String: return "string " + debug_quoted(found.text);
    case Found::Kind::Sequence: return "sequence";
    case Found::Kind::Map: break;
    case Found::Kind::UnitVariant: return "unit variant";
  }
  return "map";
}

namespace {

struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros unless the value is zero
  int exponent = 0;    // value = 0.d1d2d3... * 10^(exponent + 1)
};

// The value must be finite, because the parsing below relies on an 'e' followed by a signed
// exponent, which infinity and NaN do not have. For example, 1500 is printed as 1.5e+03 and gives
// the digits 15 and the exponent 3.
ShortestDigits shortest_digits(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  ShortestDigits out;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exp = s.substr(e + 1);
  bool exp_negative = exp.front() == '-';
  // from_chars accepts no leading plus sign, so the sign is removed here and applied again after
  // the conversion.
  exp.remove_prefix(1);
  int magnitude = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), magnitude);
  out.exponent = exp_negative ? -magnitude : magnitude;
  return out;
}

}  // namespace

std::string format_float(double value) {
  // NaN and the infinities must be answered before shortest_digits, which can only take apart
  // finite values.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  ShortestDigits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // No digit falls after the point: 1500 has the digits 15 and the exponent 3, so n is 2 and 3 - 1
  // = 2 zeros are added, giving 1500.0. Zero has the single digit 0 and the exponent 0, and comes
  // out as 0.0.
  if (d.exponent >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
    out += ".0";
  } else if (d.exponent >= 0) {
    // The point falls inside the digits: 12.5 has the digits 125 and the exponent 1, so the first
    // two go before it.
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  } else {
    out += "0.";
    // The value is below one: 0.05 has the digit 5 and the exponent -2, so 2 - 1 = 1 zero goes
    // between the point and the digits.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

namespace {

void append_hex_escape(std::string& out, std::uint32_t code) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code, 16);
  (void)ec;
  out += "\\u{";
  out.append(buf, end);
  out += '}';
}

// The code point of the (valid) UTF-8 sequence starting at s[i] and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t* length) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  std::uint32_t b0 = b(i);
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so nothing past the end is read
  // and the caller still advances.
  if (i + n > s.size()) n = 1;
  *length = n;
  if (n == 1) return b0;
  // The mask keeps the payload bits of the lead byte and each further byte adds six. For the bytes
  // C3 A9, the lead gives 3 and the second gives 41, so the result is 3 * 64 + 41 = 233, which is
  // U+00E9.
  std::uint32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters that are not printable or that extend a grapheme: written raw,
// they would hide, reorder (a right-to-left override) or merge with the text
// around them when the page shows the message.
constexpr CodePointRange kEscaped[] = {
#include "src/json/escaped_code_points.inc"
};

bool written_escaped(std::uint32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return false;
  // Finds the first range that starts after cp, so only the range before it can contain cp. This
  // needs the table sorted and without overlaps. With ranges 10-15 and 20-25, 22 is checked
  // against 20-25 and is inside, while 17 is checked against 10-15 and is not.
  const auto* after = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                       [](std::uint32_t c, const CodePointRange& r) { return c < r.first; });
  return after != std::begin(kEscaped) && cp <= std::prev(after)->last;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::uint32_t cp = decode_at(text, i, &length);
    // The short escapes are matched before the table is asked, so a newline is written as \n
    // whatever the table holds.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (written_escaped(cp)) {
          append_hex_escape(out, cp);
        } else {
          // Copies the original bytes instead of encoding the code point again, so unescaped text
          // passes through unchanged.
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

// An empty list would give "one of " with nothing after it, so unknown_field and unknown_variant
// handle that case before calling.
std::string one_of(Words names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

JsonError missing_field(std::string_view key) { return make_error("missing field `" + std::string(key) + "`"); }

JsonError duplicate_field(std::string_view key) { return make_error("duplicate field `" + std::string(key) + "`"); }

JsonError unknown_field(std::string_view key, Words expected) {
  if (expected.empty()) return make_error("unknown field `" + std::string(key) + "`, there are no fields");
  return make_error("unknown field `" + std::string(key) + "`, expected " + one_of(expected));
}

JsonError unknown_variant(std::string_view word, Words expected) {
  if (expected.empty()) return make_error("unknown variant `" + std::string(word) + "`, there are no variants");
  return make_error("unknown variant `" + std::string(word) + "`, expected " + one_of(expected));
}

JsonError invalid_type(const Found& found, std::string_view expected) {
  return make_error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

JsonError invalid_value(const Found& found, std::string_view expected) {
  return make_error("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return make_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

Result<std::int64_t, JsonError> signed_in_range(const Number& n, std::int64_t min, std::int64_t max,
                                                std::string_view expected) {
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      // The signs of the bounds are tested before the casts, because a negative bound cast to
      // unsigned becomes huge. Without the tests, a max of -1 would admit every unsigned number
      // and a min of -5 would refuse nearly all of them.
      if (max >= 0 && n.as_unsigned() <= static_cast<std::uint64_t>(max) &&
          (min <= 0 || n.as_unsigned() >= static_cast<std::uint64_t>(min))) {
        return static_cast<std::int64_t>(n.as_unsigned());
      }
      return Err(invalid_value(Found::of_unsigned(n.as_unsigned()), expected));
    case Number::Kind::Signed:
      if (n.as_signed() >= min && n.as_signed() <= max) return n.as_signed();
      return Err(invalid_value(Found::of_signed(n.as_signed()), expected));
    case Number::Kind::Float:
      break;
  }
  // The kind decides here, not the value, so a number held as Float is a type error even when it
  // is whole, like 3.0.
  return Err(invalid_type(Found::of_float(n.as_float()), expected));
}

}  // namespace holven::json
