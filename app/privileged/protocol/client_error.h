// BrokerClientError: the error of the broker launch and of the request
// checks that both the desktop (before it launches) and the elevated broker
// (before it works) run. Callers receive its text(); the variants are listed
// in their declared order with their texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/privileged/protocol/violation.h"
#include "platform/io_error.h"

namespace holven::protocol {

struct BrokerClientError {
  enum class Kind : std::uint8_t {
    InvalidRequest,       // "invalid broker request: <detail>"
    ReleaseGate,          // the fixed refusal of every operation but image acquisition
    TokenMismatch,        // "the administrator request token did not match"
    PermissionCancelled,  // the elevation prompt was declined
    StatusUnavailable,    // "the administrator broker process status is unavailable"
    UnexpectedWait,       // "... unexpected broker wait result (0x<hex>)"
    RequestTooLarge,      // "administrator request is too large (<size> bytes; maximum <maximum>)"
    Protocol,             // "invalid broker protocol: <violation text>"
    Io,                   // "could not <detail>: <os error>"
    Start,                // "could not start administrator broker: <os error>"
    StatusRead,           // "could not read administrator broker status: <os error>"
  };

  Kind kind = Kind::InvalidRequest;
  // The fixed message of InvalidRequest, the action of Io.
  std::string detail;
  platform::IoError os_error;
  ProtocolViolation violation;
  std::uint32_t wait_result = 0;
  std::uint64_t size = 0;
  std::uint64_t maximum = 0;

  std::string text() const;

  static BrokerClientError invalid_request(std::string_view message);
  static BrokerClientError of(Kind kind);
  static BrokerClientError unexpected_wait(std::uint32_t wait_result);
  static BrokerClientError request_too_large(std::uint64_t size, std::uint64_t maximum);
  static BrokerClientError protocol(ProtocolViolation violation);
  static BrokerClientError io(std::string_view action, platform::IoError error);
  static BrokerClientError start(platform::IoError error);
  static BrokerClientError status_read(platform::IoError error);

  bool operator==(const BrokerClientError&) const = default;
};

}  // namespace holven::protocol
