/*
 * Builds the error record of a failed command and turns it into JSON. The code word comes from the
 * caller, from a table indexed by the broker's code, or from substring rules run over a
 * lower-cased copy of the message. Those rules are tried top to bottom, so their order decides
 * whenever a text fits several. The two JSON forms, into_value and write, list the same members
 * separately and have to be changed together.
 */
#include "app/records/command_error.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "src/core/ascii.h"

namespace holven::records {
namespace {

// Positions follow the declared order of BrokerErrorCode, whose value is the index: value 6 gives
// "sourceLocked". A code inserted into that enumeration needs its word inserted at the same place
// here.
constexpr std::array<std::string_view, 18> kUiCodeOfBrokerCode = {
    "unknown",           "unknown",          "permissionDenied",  "unknown",
    "permissionDenied",  "sourceUnavailable", "sourceLocked",     "sourceUnsupported",
    "noMedia",           "sourceUnavailable", "sourceChanged",    "unsafeDestination",
    "permissionDenied",  "engineUnavailable", "busy",             "cancelled",
    "io",                "unknown"};

// Needles match inside longer words too, so "unlock" also finds "unlocking". They must be written
// in lower case, because the text they are searched in has been lower-cased.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The code views a string literal, so it stays valid after the lower-cased text is gone.
struct Classification {
  std::string_view code;
  bool retryable;
};

// The rules in order; the first that holds decides.
Classification classify(std::string_view m) {
  if (contains_any(m, {"no media", "does not contain readable media"})) return {"noMedia", true};
  if (contains_any(m, {"locked", "unlock"})) return {"sourceLocked", true};
  if (contains_any(m, {"changed identity", "changed while", "no longer matches", "different volume",
                       "replacement media", "selection token"})) {
    return {"sourceChanged", true};
  }
  if (contains_any(m, {"different physical drive", "destination is on the source", "unsafe destination",
                       "workspace is on the source"})) {
    return {"unsafeDestination", true};
  }
  // Both halves are needed: "destination is unavailable" stops here, while "source is unavailable"
  // lacks the first word and goes on to the sourceUnavailable rule.
  if (contains(m, "destination") &&
      contains_any(m, {"could not be verified", "cannot be verified", "is unavailable", "unverified"})) {
    return {"destinationUnverified", true};
  }
  if (contains_any(m, {"permission denied", "administrator approval", "full disk access", "authorization",
                       "privileged helper"})) {
    return {"permissionDenied", true};
  }
  // Stands before the engine rule, so "engine is unavailable for physical-device recovery" blames
  // the source, not the engine.
  if (contains_any(m, {"predictive-failure", "fault-tolerant resumable image", "unsupported", "composite",
                       "virtual storage", "unavailable for physical-device recovery"})) {
    return {"sourceUnsupported", false};
  }
  if (contains_any(m, {"disconnected", "no longer available", "no longer mounted", "source is unavailable",
                       "no durable source identity", "incomplete source identity"}) ||
      (contains(m, "source") && contains_any(m, {"identity is unavailable", "capacity is unavailable"}))) {
    return {"sourceUnavailable", true};
  }
  if (contains_any(m, {"close files and apps", "temporarily unmount", "busy"})) return {"busy", true};
  if (contains(m, "engine") && contains(m, "unavailable")) return {"engineUnavailable", false};
  // Tested before the delete rule below, so a text holding both "cancel" and "delete it again" is
  // "cancelled" and retryable.
  if (contains(m, "cancel")) return {"cancelled", true};
  // A job that only a delete can end: trying the same again cannot succeed,
  // and nothing failed to read or write.
  if (contains_any(m, {"delete it again", "otherwise delete the job", "cannot be resumed. start"})) return {"unknown", false};
  // An empty message also ends here, as no needle occurs in it.
  return {"io", true};
}

}  // namespace

CommandError CommandError::make(std::string_view code, std::string_view message, bool retryable) {
  return CommandError{std::string(code), std::string(message), retryable};
}

std::string_view ui_code_of(protocol::BrokerErrorCode code) {
  return kUiCodeOfBrokerCode[static_cast<std::size_t>(code)];
}

CommandError CommandError::from_broker_error(protocol::BrokerErrorDto error) {
  return CommandError{std::string(ui_code_of(error.code)), std::move(error.message), error.retryable};
}

// Moves the texts out, hence the rvalue qualifier: the record is spent afterwards. An unset field
// adds no member at all, not a null one.
json::Value CommandError::into_value() && {
  json::Object members;
  members.emplace_back("code", json::Value(std::move(code)));
  members.emplace_back("message", json::Value(std::move(message)));
  members.emplace_back("retryable", json::Value(retryable));
  if (field) members.emplace_back("field", json::Value(std::move(*field)));
  return json::Value::object_in_order(std::move(members));
}

void CommandError::write(json::Writer& out) const {
  out.begin_object().member("code", code).member("message", message).member("retryable", retryable);
  if (field) out.member("field", *field);
  out.end_object();
}

// Made for chaining on a fresh record, as in make(...).about("outputPath"); a field set earlier is
// replaced.
CommandError CommandError::about(std::string_view name) && {
  field = std::string(name);
  return std::move(*this);
}

CommandError classify_error_message(std::string message) {
  // Has to run before the message is moved in the next statement. Only the lower-cased copy is
  // classified, so "Source Locked" gives "sourceLocked" and keeps its capitals in the record.
  Classification c = classify(ascii_lower(message));
  return CommandError{std::string(c.code), std::move(message), c.retryable};
}

CommandError classify_error_message_str(std::string_view message) { return classify_error_message(std::string(message)); }

}  // namespace holven::records
