// The error record the privileged broker reports for a failed request (in a
// failure result or a failed status event). Its JSON members, in order:
// code, message, retryable, field (null when absent). The codes are declared
// beside their JSON words, in protocol order; the index matters to the
// desktop's conversion into a page error (app/records/command_error.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holven::protocol {

enum class BrokerErrorCode : std::uint8_t {
  InvalidRequest,
  UnsupportedProtocol,
  Unauthorized,
  ExpiredRequest,
  ApprovalRequired,
  SourceUnavailable,
  Locked,
  UnsupportedSource,
  NoMedia,
  VolumeUnavailable,
  SourceChanged,
  UnsafeDestination,
  PermissionDenied,
  EngineUnavailable,
  Busy,
  Cancelled,
  Io,
  Internal,
};

inline constexpr std::array<std::string_view, 18> kBrokerErrorCodeWords = {
    "invalidRequest", "unsupportedProtocol", "unauthorized",      "expiredRequest", "approvalRequired",
    "sourceUnavailable", "locked",           "unsupportedSource", "noMedia",        "volumeUnavailable",
    "sourceChanged",  "unsafeDestination",   "permissionDenied",  "engineUnavailable", "busy",
    "cancelled",      "io",                  "internal"};

constexpr std::string_view word(BrokerErrorCode code) { return kBrokerErrorCodeWords[static_cast<std::size_t>(code)]; }

struct BrokerErrorDto {
  BrokerErrorCode code = BrokerErrorCode::Internal;
  std::string message;
  bool retryable = false;
  std::optional<std::string> field;

  bool operator==(const BrokerErrorDto&) const = default;
};

}  // namespace holven::protocol
