// PrivilegedError: the failure value of every step of the elevated broker.
// Its code is fixed where the failure is raised, never guessed from the
// text; it travels unchanged as the error of a failure result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/privileged/protocol/broker_error.h"

namespace holven::broker {

using protocol::BrokerErrorCode;

inline constexpr std::size_t kMaxFailureMessageChars = 1024;
inline constexpr std::string_view kDefaultFailureMessage = "Privileged recovery failed";

struct PrivilegedError {
  std::string message;
  std::optional<std::string> field;
  bool retryable = false;
  BrokerErrorCode code = BrokerErrorCode::Internal;

  protocol::BrokerErrorDto to_dto() const { return {code, message, retryable, field}; }
  bool operator==(const PrivilegedError&) const = default;
};

// The first 1,024 characters (code points of UTF-8 text; a cut never splits
// one); an empty text becomes "Privileged recovery failed".
std::string bound_failure_message(std::string_view text);

PrivilegedError privileged_error_with_code(BrokerErrorCode code, std::string_view text);
PrivilegedError privileged_error(BrokerErrorCode code, std::string_view text, bool retryable);

}  // namespace holven::broker
