// JsonError: why a JSON text or value could not be read. The message uses the
// words of the JSON reader this system's records were first read with, so
// that the page and the logs keep seeing the same texts ("missing field
// `kind`", "trailing characters"). Errors met while reading JSON text carry
// the position where they arose; errors from a value that was parsed earlier
// carry none (line 0).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace holven::json {

struct JsonError {
  std::string message;
  // 1-based line; 0 when the error has no position.
  std::size_t line = 0;
  // Bytes from the start of the line (the reader's own count).
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line L column C" when it has a position.
  std::string text() const;

  bool operator==(const JsonError&) const = default;
};

inline JsonError make_error(std::string message) { return JsonError{std::move(message), 0, 0}; }

}  // namespace holven::json
