/*
 * Builds the JSON value a command is rejected with: the message alone as a string, or an error
 * object, which is classified from the text when the body supplied no record of its own.
 */
#include "app/runtime/blocking_command.h"

namespace holven::shell {

json::Value rejection_value(RejectionForm form, std::string message) {
  if (form == RejectionForm::Plain) return json::Value(std::move(message));
  return records::classify_error_message(std::move(message)).into_value();
}

json::Value rejection_value(RejectionForm form, records::CommandError error) {
  if (form == RejectionForm::Plain) return json::Value(std::move(error.message));
  return std::move(error).into_value();
}

}  // namespace holven::shell
