/*
 * Builds JSON text by appending to one string, with need_comma_ as the only state between calls.
 * The flag tells whether the next key or value must be set off from one before it: values and
 * closing brackets set it, opening brackets and keys clear it. Because a closing bracket sets it
 * whatever came before, no stack of open containers is needed.
 */
#include "src/json/writer.h"

#include <charconv>

#include "src/json/utf8.h"

namespace holven::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Declared outside the block because text becomes a view of it and is read until the end.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // The closed object is itself a value in whatever holds it, so a sibling after it needs a comma,
  // even if the object was empty.
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_.push_back(':');
  // The value belongs right after the colon; with the flag still set, its separate() would write a
  // comma there.
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_quoted(out_, text);
  need_comma_ = true;
  return *this;
}

Writer& Writer::uint(std::uint64_t value) {
  separate();
  // The largest unsigned 64-bit number has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

Writer& Writer::int64(std::int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// The text is neither checked nor escaped, and must be exactly one complete value for the commas
// to stay right.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

// An empty optional keeps its key and writes null, so the record has the same members either way.
Writer& Writer::member(std::string_view name, const std::optional<std::string>& text) {
  key(name);
  return text ? string(*text) : null();
}

Writer& Writer::member(std::string_view name, const std::optional<std::uint64_t>& value) {
  key(name);
  return value ? uint(*value) : null();
}

Writer& Writer::member(std::string_view name, const std::optional<bool>& value) {
  key(name);
  return value ? boolean(*value) : null();
}

// An empty list is written as [], not null.
Writer& Writer::member(std::string_view name, const std::vector<std::string>& texts) {
  key(name).begin_array();
  for (const auto& t : texts) string(t);
  return end_array();
}

}  // namespace holven::json
