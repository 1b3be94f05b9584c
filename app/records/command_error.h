// CommandError: the error record the page receives when a command fails with
// a coded error, and the `error` of the completion events. Three members in
// this order: code (one of the fourteen UI code words), message (as the
// failing operation worded it, never changed here) and retryable; a fourth,
// `field`, last and only when the refusal names one.
//
// A record gets its code from the caller (`make`), from a broker error by a
// fixed table (`from_broker_error`), or from its message text by an ordered
// list of substring rules (`classify_error_message`). None of them fails.
// The record is never read back from JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/privileged/protocol/broker_error.h"
#include "src/json/value.h"
#include "src/json/writer.h"

namespace holven::records {

struct CommandError {
  std::string code;
  std::string message;
  bool retryable = false;
  // The request field whose folder the refusal is about ("outputPath",
  // "imageWorkspacePath"), set by the command that checked it: the page
  // points the person at that field by it, never by the message's words.
  std::optional<std::string> field;

  // The record with the caller's code ("workspaceUnavailable" is made only
  // this way).
  static CommandError make(std::string_view code, std::string_view message, bool retryable);
  // The UI code of the broker's code by its declared index; message and
  // retryable unchanged; the broker's `field` dropped.
  static CommandError from_broker_error(protocol::BrokerErrorDto error);

  // The same record about the request field `name`.
  CommandError about(std::string_view name) &&;

  // The JSON object {code, message, retryable[, field]} as a value (the rejection of a
  // command call); consumes the record.
  json::Value into_value() &&;
  // The same object appended as compact JSON text.
  void write(json::Writer& out) const;

  bool operator==(const CommandError&) const = default;
};

// The UI code word of each broker error code, by the broker code's index.
std::string_view ui_code_of(protocol::BrokerErrorCode code);

// The record for a plain message: the message kept as it is, code and
// retryable from the first rule whose needles occur in the message with ASCII
// letters lower-cased; "io", retryable, when none does. Known quirks kept on
// purpose: "database is locked" is a locked source, and any text containing
// "cancel" (after the earlier rules) is "cancelled".
CommandError classify_error_message(std::string message);
CommandError classify_error_message_str(std::string_view message);

}  // namespace holven::records
