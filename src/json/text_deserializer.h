// TextDeserializer: reads records straight from JSON text (manifest lines,
// broker frames, durable records), pulling bytes from a TextReader without
// building the value first. Every error carries a position; a record's own
// errors (missing, duplicate or unknown field, wrong length) get the position
// the reader reached after trying to close the record's object or array.
//
//   TextReader reader(line);
//   TextDeserializer de(reader);
//   HOLVEN_TRY_ASSIGN(auto item, read_record(de, kSpec));
//   HOLVEN_TRY(reader.end());   // only whitespace may follow
//
// The reader must outlive the deserializer. Not thread-safe.
#pragma once

#include "src/json/deserializer.h"
#include "src/json/text_reader.h"

namespace holven::json {

class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(TextReader& reader) : reader_(reader) {}

  TextReader& reader() { return reader_; }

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
  // The next byte after whitespace; at the end "EOF while parsing a value".
  Result<char, JsonError> peek_value();
  // Reads the unexpected value for an invalid-type message (its own syntax
  // errors win) and positions the message after it.
  JsonError peek_invalid_type(std::string_view expected);
  Result<std::size_t, JsonError> variant_object(Words words);
  Result<void, JsonError> unit_value();
  Result<void, JsonError> visit_container(char open, StructVisitor* map_visitor, SeqVisitor* seq_visitor);

  TextReader& reader_;
};

}  // namespace holven::json
