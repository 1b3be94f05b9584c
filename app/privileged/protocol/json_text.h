// Reads one broker record from a whole JSON text: the record, then nothing
// but blanks, tabs, carriage returns and line feeds. Errors carry the line
// and column at which the reader stopped.
#pragma once

#include <string_view>

#include "src/core/result.h"
#include "src/json/deserializer.h"
#include "src/json/text_deserializer.h"
#include "src/json/text_reader.h"

namespace holven::protocol {

template <class T>
Result<T, json::JsonError> read_whole_text(std::string_view text, Result<T, json::JsonError> (*read)(json::Deserializer&)) {
  json::TextReader reader(text);
  json::TextDeserializer de(reader);
  HOLVEN_TRY_ASSIGN(T value, read(de));
  HOLVEN_TRY(reader.end());
  return value;
}

}  // namespace holven::protocol
