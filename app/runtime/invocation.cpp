/*
 * Sees that a call is answered at most once, and reads common arguments. Each way of answering
 * moves the responder out of the handle first, so a later answer, or the destructor, finds null
 * and does nothing. The readers only return error text; rejecting the call with it is left to
 * their caller.
 */
#include "app/runtime/invocation.h"

#include "src/json/readers.h"
#include "src/json/tree_deserializer.h"

namespace holven::shell {

std::string unanswered_text(std::string_view command) {
  return "Command " + std::string(command) + " ended without an answer";
}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    // The call held until now must be answered before its responder is overwritten, or its caller
    // would wait for ever. The self check keeps a self-assignment from rejecting a live call.
    drop_unanswered();
    command_ = std::move(other.command_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() { drop_unanswered(); }

void ReplyHandle::drop_unanswered() {
  if (responder_ == nullptr) return;
  auto responder = std::move(responder_);
  responder_.reset();
  // This runs in the destructor and in the noexcept move assignment, where an escaping exception
  // would terminate the program.
  try {
    responder->reject(json::Value(unanswered_text(command_)));
  } catch (...) {
    // Out of memory while unwinding: nothing better can be done.
  }
}

void ReplyHandle::reply(std::string json_text) && {
  auto responder = std::move(responder_);
  responder_.reset();
  if (responder != nullptr) responder->reply(std::move(json_text));
}

void ReplyHandle::reject(json::Value value) && {
  auto responder = std::move(responder_);
  responder_.reset();
  if (responder != nullptr) responder->reject(std::move(value));
}

Result<std::string, std::string> read_text_argument(const Invocation& invocation, std::string_view key) {
  return records::read_argument<std::string>(invocation.args, invocation.command, key, json::read_text);
}

Result<std::string, std::string> read_job_id(const Invocation& invocation) {
  return read_text_argument(invocation, "jobId");
}

Result<std::string, std::string> read_item_id(const Invocation& invocation) {
  return read_text_argument(invocation, "itemId");
}

Result<std::optional<std::uint64_t>, std::string> read_limit(const Invocation& invocation) {
  constexpr std::string_view kKey = "limit";
  auto argument = invocation.args.optional_argument(invocation.command, kKey);
  if (!argument.ok()) return Err(records::invalid_args(kKey, invocation.command, argument.error()));
  // Must come before the dereference below. A missing limit stays distinct from a limit of 0.
  if (argument.value() == nullptr) return std::optional<std::uint64_t>();
  json::TreeDeserializer de(*argument.value(), json::TreeSetting::ParsedValue);
  auto value = json::read_optional_u64(de);
  if (!value.ok()) return Err(records::invalid_args(kKey, invocation.command, value.error().text()));
  return value.value();
}

}  // namespace holven::shell
