/*
 * Builds the wording shown by the engine error types by plain concatenation: path and value bytes
 * are first made valid UTF-8, while engine name, context and reason are appended as given.
 */
#include "src/engines/engine_error_text.h"

#include <cstring>

#include "src/json/messages.h"
#include "src/json/utf8.h"

namespace holven::engines {

// Repair comes before quoting, so debug_quoted receives valid UTF-8 whatever bytes the path holds.
std::string quoted_path(std::string_view path) { return json::debug_quoted(json::to_valid_utf8(path)); }

std::string executable_not_found_text(std::string_view engine, std::span<const std::string> checked) {
  std::string text(engine);
  text += " executable was not found";
  // With nothing checked the text ends here, instead of closing with an empty "(checked )".
  if (checked.empty()) return text;
  text += " (checked ";
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (i > 0) text += ", ";
    text += json::to_valid_utf8(checked[i]);
  }
  text += ")";
  return text;
}

std::string io_failure_text(std::string_view context, const std::string* path, const platform::IoError& error) {
  std::string text = "failed to ";
  text += context;
  if (path != nullptr) {
    text += " at ";
    text += quoted_path(*path);
  }
  text += ": ";
  text += platform::os_error_text(error);
  return text;
}

std::string invalid_input_text(std::string_view what, std::string_view value, std::string_view reason) {
  std::string text = "invalid ";
  text += what;
  text += " ";
  text += quoted_path(value);
  text += ": ";
  text += reason;
  return text;
}

}  // namespace holven::engines
