// The error record the privileged broker reports for a failed request (in a
// failure result or a failed status event). Its JSON members, in order:
// code, message, retryable, field (null when absent); the reader and writer
// follow the record rules of the other broker records. The codes are declared
// beside their JSON words, in protocol order; the index matters to the
// desktop's conversion into a page error (app/records/command_error.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/privileged/protocol/record_out.h"
#include "base/result.h"
#include "src/json/deserializer.h"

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

// Writes the record as one object: code, message, retryable, field.
void write_broker_error(RecordOut& out, const BrokerErrorDto& error);
// Reads it strictly ("struct BrokerErrorDto"): unknown and repeated keys are
// refused, `field` may be missing or null.
Result<BrokerErrorDto, json::JsonError> read_broker_error(json::Deserializer& d);

}  // namespace holven::protocol
