// Reading helpers shared by the broker records.
//
// read_whole_text: one record from a whole JSON text, then nothing but
// blanks, tabs, carriage returns and line feeds. Errors carry the line and
// column at which the reader stopped.
//
// read_variant_as: the members held while a tagged record's tag was looked
// for, read as the variant's record and wrapped in the tagged record `Sum`.
// A null met there is described as "unit value", as broker refusals are.
#pragma once

#include <string_view>

#include "base/result.h"
#include "src/json/deserializer.h"
#include "src/json/record.h"
#include "src/json/tagged.h"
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

template <class Sum, class Variant>
Result<Sum, json::JsonError> read_variant_as(const json::Value& body, const json::RecordSpec<Variant>& spec) {
  HOLVEN_TRY_ASSIGN(Variant variant, json::read_variant_body(body, spec, true));
  return Sum{std::move(variant)};
}

}  // namespace holven::protocol
