/*
 * Turns a Value into JSON text by walking it recursively and calling the Writer, which places the
 * commas. Recursion goes as deep as the value is nested.
 */
#include "src/json/value_writer.h"

#include <charconv>
#include <cmath>

namespace holven::json {
namespace {

void write_number(Writer& out, const Number& n) {
  switch (n.kind()) {
    case Number::Kind::Unsigned: out.uint(n.as_unsigned()); return;
    case Number::Kind::Signed: out.int64(n.as_signed()); return;
    case Number::Kind::Float: break;
  }
  double d = n.as_float();
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out.null();
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  std::string text(buf, end);
  // to_chars writes 1.0 as "1", which would read back as an integer, so ".0" is added. "0.5" and
  // "1e+300" already show that they are floats.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out.raw(text);
}

}  // namespace

void write_value(Writer& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: out.null(); return;
    case Value::Type::Bool: out.boolean(value.as_bool()); return;
    case Value::Type::Number: write_number(out, value.as_number()); return;
    case Value::Type::String: out.string(value.as_string()); return;
    case Value::Type::Array:
      out.begin_array();
      for (const Value& element : value.as_array()) write_value(out, element);
      out.end_array();
      return;
    case Value::Type::Object: break;
  }
  out.begin_object();
  for (const auto& [key, member] : value.as_object()) {
    out.key(key);
    write_value(out, member);
  }
  out.end_object();
}

std::string to_text(const Value& value) {
  Writer out;
  write_value(out, value);
  return out.take();
}

}  // namespace holven::json
