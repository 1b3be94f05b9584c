/*
 * Builds the broker's failure values, passing each message through one bound so that none is empty
 * or overlong.
 */
#include "app/privileged/broker/privileged_error.h"

namespace holven::broker {

std::string bound_failure_message(std::string_view text) {
  if (text.empty()) return std::string(kDefaultFailureMessage);
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested before stepping on, so a text of exactly 1,024 characters is returned whole and only
    // a 1,025th causes a cut.
    if (chars == kMaxFailureMessageChars) return std::string(text.substr(0, i));
    // Step over one character: a lead byte and its continuation bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u) ++i;
    ++chars;
  }
  return std::string(text);
}

PrivilegedError privileged_error_with_code(BrokerErrorCode code, std::string_view text) {
  return privileged_error(code, text, false);
}

PrivilegedError privileged_error(BrokerErrorCode code, std::string_view text, bool retryable) {
  return PrivilegedError{bound_failure_message(text), std::nullopt, retryable, code};
}

}  // namespace holven::broker
