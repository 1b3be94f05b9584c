// Readers of the three enumerations the page's records carry back
// (PreviewKind, Confidence, ResultOrigin). Each accepts, in every reading
// setting, the exact camelCase word as a string, or an object whose single
// member is the word with a null value (buffered content also takes an empty
// object there). Anything else is refused with the setting's message; an
// unknown word lists the enumeration's words in declared order:
// "unknown variant `High`, expected one of `high`, `medium`, `low`".
// The catalog's stored snake_case words are not words here.
#pragma once

#include <optional>

#include "base/result.h"
#include "src/items/enumerations.h"
#include "src/json/deserializer.h"
#include "src/json/readers.h"

namespace holven::records {

inline Result<PreviewKind, json::JsonError> read_preview_kind(json::Deserializer& d) {
  return json::read_word<PreviewKind, kPreviewKindWords>(d);
}

inline Result<Confidence, json::JsonError> read_confidence(json::Deserializer& d) {
  return json::read_word<Confidence, kConfidenceWords>(d);
}

inline Result<ResultOrigin, json::JsonError> read_result_origin(json::Deserializer& d) {
  return json::read_word<ResultOrigin, kResultOriginWords>(d);
}

// Missing or null gives none.
inline Result<std::optional<Confidence>, json::JsonError> read_optional_confidence(json::Deserializer& d) {
  return json::read_optional<read_confidence>(d);
}

}  // namespace holven::records
