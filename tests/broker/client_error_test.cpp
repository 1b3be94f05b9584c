/*
 * Pins the user-visible text of broker client errors. Each row builds an error through one of the
 * factory functions and compares text() with the full expected string, so any change of wording
 * has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/privileged/protocol/client_error.h"

namespace holven::protocol {
namespace {

using Kind = BrokerClientError::Kind;

TEST(BrokerClientErrorText, EveryVariantHasItsText) {
  // Shared by the three I/O rows; its message appears after the colon, behind a prefix that
  // depends on the factory used.
  const platform::IoError denied = platform::IoError::of(platform::IoErrorKind::PermissionDenied, "access denied");
  struct Row {
    BrokerClientError error;
    std::string text;
  };
  // Wait results print as lower-case hex without padding, so 0x102 stays three digits. The size
  // row is one byte over its maximum and gives the actual size first. A protocol violation with a
  // field name puts it before the message; with std::nullopt the name and its colon are left out.
  const Row rows[] = {
      {BrokerClientError::invalid_request("request path must be absolute"),
       "invalid broker request: request path must be absolute"},
      {BrokerClientError::of(Kind::ReleaseGate),
       "privileged recovery is disabled until the restricted Windows worker release gate passes"},
      {BrokerClientError::of(Kind::TokenMismatch), "the administrator request token did not match"},
      {BrokerClientError::of(Kind::PermissionCancelled), "the administrator permission request was cancelled"},
      {BrokerClientError::of(Kind::StatusUnavailable), "the administrator broker process status is unavailable"},
      {BrokerClientError::unexpected_wait(0x102), "Windows returned an unexpected broker wait result (0x102)"},
      {BrokerClientError::unexpected_wait(0xFFFFFFFF), "Windows returned an unexpected broker wait result (0xffffffff)"},
      {BrokerClientError::request_too_large(1048577, 1048576),
       "administrator request is too large (1048577 bytes; maximum 1048576)"},
      {BrokerClientError::protocol(ProtocolViolation::invalid_field("requestId", "must contain between 1 and 128 bytes")),
       "invalid broker protocol: requestId: must contain between 1 and 128 bytes"},
      {BrokerClientError::protocol(
           ProtocolViolation::of(ProtocolViolationKind::MalformedFrame, std::nullopt, "the JSON protocol frame is empty")),
       "invalid broker protocol: the JSON protocol frame is empty"},
      {BrokerClientError::io("lock broker request", denied), "could not lock broker request: access denied"},
      {BrokerClientError::start(denied), "could not start administrator broker: access denied"},
      {BrokerClientError::status_read(denied), "could not read administrator broker status: access denied"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error.text(), row.text);
}

}  // namespace
}  // namespace holven::protocol
