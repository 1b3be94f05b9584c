/*
 * Renders an error as text, adding the position only when there is one.
 */
#include "src/json/error.h"

namespace holven::json {

std::string JsonError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace holven::json
