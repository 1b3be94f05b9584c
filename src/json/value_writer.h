// Writes a Value as compact JSON text: members in the order the Value holds
// them, texts escaped by the Writer (and made valid UTF-8), integers in
// decimal, doubles in their shortest form that reads back as a double
// ("1.0", "0.5", "1e+300"), and a double that is not finite as null.
#pragma once

#include <string>

#include "src/json/value.h"
#include "src/json/writer.h"

namespace holven::json {

void write_value(Writer& out, const Value& value);
std::string to_text(const Value& value);

}  // namespace holven::json
