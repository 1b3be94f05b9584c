// Invocation: one call of the page as the shell hands it to a command: the
// command name, its named arguments and the one reply handle through which
// it is answered.
//
// ReplyHandle is move-only and answers once: `reply` with JSON text or
// `reject` with a JSON value. A handle destroyed unanswered (a handler or a
// continuation that threw, a task dropped at shutdown) rejects with
// "Command <name> ended without an answer", so the page never waits for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/records/command_args.h"
#include "base/result.h"
#include "src/json/value.h"

namespace holven::shell {

// Where an invocation's answer goes (the page, or a test host's log). Called
// once per invocation, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void reply(std::string json_text) = 0;
  virtual void reject(json::Value value) = 0;
};

class ReplyHandle {
 public:
  ReplyHandle(std::string command, std::shared_ptr<Responder> responder)
      : command_(std::move(command)), responder_(std::move(responder)) {}
  ReplyHandle(ReplyHandle&& other) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&& other) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  void reply(std::string json_text) &&;
  void reject(json::Value value) &&;
  // A plain-message rejection: the text as a JSON string.
  void reject_text(std::string message) && { std::move(*this).reject(json::Value(std::move(message))); }

  const std::string& command() const { return command_; }

 private:
  void drop_unanswered();

  std::string command_;
  std::shared_ptr<Responder> responder_;  // null once answered or moved from
};

// "Command <name> ended without an answer"
std::string unanswered_text(std::string_view command);

struct Invocation {
  std::string command;
  records::CommandArgs args;
  ReplyHandle reply;
};

// Argument readers; a failure is the shell's invalid-argument text.
Result<std::string, std::string> read_text_argument(const Invocation& invocation, std::string_view key);
// "jobId" and "itemId": JSON strings.
Result<std::string, std::string> read_job_id(const Invocation& invocation);
Result<std::string, std::string> read_item_id(const Invocation& invocation);
// "limit": absent or null gives none; otherwise a non-negative integer that
// fits 64 bits.
Result<std::optional<std::uint64_t>, std::string> read_limit(const Invocation& invocation);

}  // namespace holven::shell
