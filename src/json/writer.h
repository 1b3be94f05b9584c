// Writer: compact JSON text, written in the order the caller declares it.
// No whitespace, keys in call order, unsigned integers in decimal. Strings are
// escaped minimally: \" \\ \b \f \n \r \t, other control bytes as \u00xx, the
// rest as raw UTF-8; invalid UTF-8 becomes U+FFFD, so writing never fails.
//
// The writer does not check nesting; record writers call it in a fixed shape.
// One instance per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holven::json {

// Appends `text` as a JSON string (with quotes) to `out`.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : out_(std::move(initial)) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member; its value follows with one value call.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& uint(std::uint64_t value);
  Writer& int64(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // Appends already written JSON text as one value.
  Writer& raw(std::string_view json);

  // Member shorthands: key then value; optionals write null when empty.
  Writer& member(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer& member(std::string_view name, const char* text) { return key(name).string(text); }
  Writer& member(std::string_view name, const std::string& text) { return key(name).string(text); }
  Writer& member(std::string_view name, std::uint64_t value) { return key(name).uint(value); }
  Writer& member(std::string_view name, bool value) { return key(name).boolean(value); }
  Writer& member(std::string_view name, const std::optional<std::string>& text);
  Writer& member(std::string_view name, const std::optional<std::uint64_t>& value);
  Writer& member(std::string_view name, const std::optional<bool>& value);
  Writer& member(std::string_view name, const std::vector<std::string>& texts);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace holven::json
