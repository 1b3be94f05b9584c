/*
 * Builds the launch and request-check errors and turns them into text. Each factory sets the kind
 * and the members that kind's text uses, and leaves the others at their defaults; text() then
 * switches on the kind to choose which members to print. Equality compares all members, so two
 * errors match only when the unused ones agree as well.
 */
#include "app/privileged/protocol/client_error.h"

#include <cstdio>

namespace holven::protocol {

std::string BrokerClientError::text() const {
  switch (kind) {
    case Kind::InvalidRequest: return "invalid broker request: " + detail;
    case Kind::ReleaseGate:
      return "privileged recovery is disabled until the restricted Windows worker release gate passes";
    case Kind::TokenMismatch: return "the administrator request token did not match";
    case Kind::PermissionCancelled: return "the administrator permission request was cancelled";
    case Kind::StatusUnavailable: return "the administrator broker process status is unavailable";
    case Kind::UnexpectedWait: {
      // A 32-bit value needs at most 8 hex digits and the terminator, so 16 bytes are enough; 258
      // prints as 0x102.
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(wait_result));
      return "Windows returned an unexpected broker wait result (0x" + std::string(hex) + ")";
    }
    case Kind::RequestTooLarge:
      return "administrator request is too large (" + std::to_string(size) + " bytes; maximum " +
             std::to_string(maximum) + ")";
    case Kind::Protocol: return "invalid broker protocol: " + violation.text();
    case Kind::Io: return "could not " + detail + ": " + os_error.message;
    case Kind::Start: return "could not start administrator broker: " + os_error.message;
    case Kind::StatusRead: return "could not read administrator broker status: " + os_error.message;
  }
  // Reached only when kind holds a value outside the enumeration; the switch has no default, which
  // lets the compiler warn about an unhandled kind.
  return {};
}

BrokerClientError BrokerClientError::invalid_request(std::string_view message) {
  BrokerClientError e;
  e.kind = Kind::InvalidRequest;
  e.detail = message;
  return e;
}

// Enough alone for kinds with a fixed text, such as TokenMismatch. For a kind with details it
// leaves them empty or zero, so the factories below fill them in afterwards.
BrokerClientError BrokerClientError::of(Kind kind) {
  BrokerClientError e;
  e.kind = kind;
  return e;
}

BrokerClientError BrokerClientError::unexpected_wait(std::uint32_t wait_result) {
  BrokerClientError e = of(Kind::UnexpectedWait);
  e.wait_result = wait_result;
  return e;
}

BrokerClientError BrokerClientError::request_too_large(std::uint64_t size, std::uint64_t maximum) {
  BrokerClientError e = of(Kind::RequestTooLarge);
  e.size = size;
  e.maximum = maximum;
  return e;
}

BrokerClientError BrokerClientError::protocol(ProtocolViolation violation) {
  BrokerClientError e = of(Kind::Protocol);
  e.violation = std::move(violation);
  return e;
}

// The action is a verb phrase that completes "could not ...": "inspect path component" gives
// "could not inspect path component: " and then the system's message.
BrokerClientError BrokerClientError::io(std::string_view action, platform::IoError error) {
  BrokerClientError e = of(Kind::Io);
  e.detail = action;
  e.os_error = std::move(error);
  return e;
}

BrokerClientError BrokerClientError::start(platform::IoError error) {
  BrokerClientError e = of(Kind::Start);
  e.os_error = std::move(error);
  return e;
}

BrokerClientError BrokerClientError::status_read(platform::IoError error) {
  BrokerClientError e = of(Kind::StatusRead);
  e.os_error = std::move(error);
  return e;
}

}  // namespace holven::protocol
