// TreeDeserializer: reads records from a Value held in memory, either the
// parsed arguments of a command or the buffered content of a tagged record
// (see deserializer.h for how the two settings differ). Objects are visited
// in the order the Value holds their members: ascending key order for parsed
// arguments (parse_value), the order met for buffered content.
//
// The Value must outlive the deserializer. Not thread-safe.
#pragma once

#include "src/json/deserializer.h"

namespace holven::json {

enum class TreeSetting : std::uint8_t { ParsedValue, BufferedContent };

class TreeDeserializer final : public Deserializer {
 public:
  // `null_as_unit` spells a found null "unit value" instead of "null" (for
  // readers whose messages are specified that way).
  TreeDeserializer(const Value& value, TreeSetting setting, bool null_as_unit = false)
      : value_(&value), setting_(setting), null_as_unit_(null_as_unit) {}

  // Points the deserializer at another value of the same setting.
  void reset(const Value& value) { value_ = &value; }
  TreeSetting setting() const { return setting_; }
  bool null_as_unit() const { return null_as_unit_; }

  Result<std::string, JsonError> read_string(std::string_view expected) override;
  Result<std::size_t, JsonError> read_identifier(Words words, std::string_view expected) override;
  Result<bool, JsonError> read_bool(std::string_view expected) override;
  Result<std::uint64_t, JsonError> read_unsigned(std::uint64_t max, std::string_view expected) override;
  Result<std::int64_t, JsonError> read_signed(std::int64_t min, std::int64_t max, std::string_view expected) override;
  Result<bool, JsonError> read_null() override;
  Result<std::size_t, JsonError> read_unit_variant(Words words) override;
  Result<void, JsonError> skip() override;
  Result<Value, JsonError> read_content() override;
  Result<void, JsonError> read_seq(SeqVisitor& visitor, std::string_view expected) override;
  Result<void, JsonError> read_struct(StructVisitor& visitor, std::string_view expected) override;

 private:
  JsonError wrong_type(std::string_view expected) const;
  Result<void, JsonError> visit_elements(const Array& elements, SeqVisitor& visitor);
  Result<void, JsonError> read_unit_value(const Value& value) const;

  const Value* value_;
  TreeSetting setting_;
  bool null_as_unit_;
};

// Finds `word` in `words`; "unknown variant" when it is not there.
Result<std::size_t, JsonError> variant_index(std::string_view word, Words words);

}  // namespace holven::json
