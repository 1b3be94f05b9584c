// Whole JSON texts into Values.
//
//   parse_document: the strict reader for bytes this system stores or
//     receives (durable files, manifest lines, broker frames): a key repeated
//     in an object is refused ("duplicate field `k`") before its value is
//     read, members keep the order of the text, nothing but whitespace may
//     follow the value, and nesting stops at 128 levels. Every error ends
//     with " at line L column C".
//   parse_value: what the shell hands a command as its parsed arguments: a
//     key given twice keeps its last value, and object members are held in
//     ascending byte order of their keys. Otherwise as strict.
//
// Both refuse strings that are not UTF-8 and never throw.
#pragma once

#include <string_view>

#include "base/result.h"
#include "src/json/error.h"
#include "src/json/text_reader.h"
#include "src/json/value.h"

namespace holven::json {

Result<Value, JsonError> parse_document(std::string_view text);
Result<Value, JsonError> parse_value(std::string_view text);

// How an object read from text holds its members.
enum class ObjectMembers : std::uint8_t {
  RefuseDuplicates,  // text order; a repeated key is an error
  LastWins,          // ascending key order; a repeated key keeps its last value
  KeepAll,           // text order, repetitions kept (buffered record content)
};

// Reads one value at the reader's position (leading whitespace allowed) and
// leaves the reader after it.
Result<Value, JsonError> read_value(TextReader& reader, ObjectMembers members);

}  // namespace holven::json
