// RecordOut: the compact JSON writer of broker records. Every key is written
// in the order the record's writer calls it, an absent optional value as
// null. It also remembers whether every text it wrote was valid UTF-8: the
// JSON writer would replace invalid bytes with U+FFFD, and a path that the
// desktop validated must never reach the broker as another path, so the
// frame encoders refuse such a record instead of sending it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/json/utf8.h"
#include "src/json/writer.h"

namespace holven::protocol {

class RecordOut {
 public:
  RecordOut() { std::string buffer; buffer.reserve(128); w_ = json::Writer(std::move(buffer)); }

  RecordOut& begin() { w_.begin_object(); return *this; }
  RecordOut& end() { w_.end_object(); return *this; }
  // The key of a nested record, whose writer follows.
  RecordOut& key(std::string_view name) { w_.key(name); return *this; }
  RecordOut& null(std::string_view name) { w_.key(name).null(); return *this; }

  RecordOut& text(std::string_view name, std::string_view value) {
    note(value);
    w_.key(name).string(value);
    return *this;
  }
  RecordOut& text(std::string_view name, const std::string& value) { return text(name, std::string_view(value)); }
  RecordOut& text(std::string_view name, const std::optional<std::string>& value) {
    return value ? text(name, *value) : null(name);
  }
  RecordOut& texts(std::string_view name, const std::vector<std::string>& values) {
    for (const auto& v : values) note(v);
    w_.member(name, values);
    return *this;
  }
  // An enumeration word (always valid text).
  RecordOut& word(std::string_view name, std::string_view value) { w_.key(name).string(value); return *this; }
  RecordOut& number(std::string_view name, std::uint64_t value) { w_.key(name).uint(value); return *this; }
  RecordOut& number(std::string_view name, const std::optional<std::uint64_t>& value) {
    w_.member(name, value);
    return *this;
  }
  RecordOut& boolean(std::string_view name, bool value) { w_.key(name).boolean(value); return *this; }
  // A value already written as JSON by another module's writer.
  RecordOut& raw(std::string_view name, std::string_view json) { w_.key(name).raw(json); return *this; }

  bool all_text_valid() const { return all_text_valid_; }
  const std::string& text() const { return w_.text(); }
  std::string take() { return w_.take(); }

 private:
  void note(std::string_view value) {
    if (all_text_valid_ && !json::is_valid_utf8(value)) all_text_valid_ = false;
  }

  json::Writer w_;
  bool all_text_valid_ = true;
};

}  // namespace holven::protocol
